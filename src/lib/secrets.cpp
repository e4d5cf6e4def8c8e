#include "lib/secrets.hpp"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::secrets {

namespace {

struct Kept {
    bool taken = false;
    std::vector<std::pair<std::string, std::string>> values;
};

// Written once, before the process has a second thread; only read afterwards.
Kept& kept() {
    static Kept k;
    return k;
}

// The environment block the process was started with, as the kernel serves it (/proc/self/stat fields 50
// and 51); none when it cannot be read.
std::optional<std::pair<char*, char*>> original_block() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long start = 0, end = 0;
    // The text after ")" begins with field 3.
    for (int n = 3; n <= 51 && fields >> field; ++n) {
        if (n == 50) start = std::strtoul(field.c_str(), nullptr, 10);
        if (n == 51) end = std::strtoul(field.c_str(), nullptr, 10);
    }
    if (start == 0 || end <= start) return std::nullopt;
    return std::pair{reinterpret_cast<char*>(start), reinterpret_cast<char*>(end)};
}

bool is_secret_entry(std::string_view entry) {
    for (const auto& name : names())
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    return false;
}

} // namespace

const std::vector<std::string>& names() {
    static const std::vector<std::string> n{"RIROVA_MYSQL_PASS", "VELMORA_UPDATE_TOKEN"};
    return n;
}

void take_from_environment() {
    Kept& k = kept();
    k.taken = true;
    for (const auto& name : names()) {
        if (const char* v = std::getenv(name.c_str())) k.values.emplace_back(name, v);
        ::unsetenv(name.c_str());
    }
    // Every entry of a secret in the original block, also one that a setenv has replaced since, is cleared
    // where it lies: nothing points there any more once unsetenv has run.
    if (auto block = original_block()) {
        for (char* p = block->first; p < block->second;) {
            const size_t len = ::strnlen(p, static_cast<size_t>(block->second - p));
            if (is_secret_entry(std::string_view(p, len))) std::memset(p, 0, len);
            p += len + 1;
        }
    }
    // Not readable for other processes of the user: /proc/<pid>/environ, /proc/<pid>/mem and ptrace need a
    // dumpable process. (LeakSanitizer makes the process dumpable for its own stop of the threads.)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::optional<std::string> value(std::string_view name) {
    const Kept& k = kept();
    if (!k.taken) {
        const char* v = std::getenv(std::string(name).c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    for (const auto& [n, v] : k.values)
        if (n == name) return v;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> taken() { return kept().values; }

} // namespace velmora::secrets
