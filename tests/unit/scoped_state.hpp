#pragma once
// Process-wide state a test changes for its own run and puts back afterwards: the locale, environment
// variables, the time zone.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// The C locale (LC_ALL) and the C++ global locale, both set to one locale; both restored on destruction.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name) {
        const char* now = std::setlocale(LC_ALL, nullptr);
        saved_c_ = now ? now : "C";
        ok_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
        if (!ok_) return;
        try {
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            ok_ = false;
        }
    }
    ~ScopedLocale() {
        std::locale::global(saved_cpp_);
        std::setlocale(LC_ALL, saved_c_.c_str());
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool ok() const { return ok_; }

private:
    std::string saved_c_;
    std::locale saved_cpp_;
    bool ok_ = false;
};

// The users' locales the back end is checked under (generated with localedef in CI's set-up).
inline const std::vector<std::string>& user_locales() {
    static const std::vector<std::string> names = {"de_DE.UTF-8", "tr_TR.UTF-8"};
    return names;
}

// Skips the running test when a locale cannot be set (it is not generated on this machine).
#define VELMORA_REQUIRE_LOCALE(scoped)                                                                        \
    if (!(scoped).ok())                                                                                       \
    GTEST_SKIP() << "Locale nicht erzeugt (localedef -i de_DE -f UTF-8 de_DE.UTF-8, tr_TR ebenso)"

// Environment variables set (a value) or removed (none) for a scope; each restored on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
        for (const auto& [k, v] : vars) set(k, v);
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* now = std::getenv(name.c_str());
        saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
        apply(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
        ::tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
        if (name == "TZ") ::tzset();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace velmora::testing
