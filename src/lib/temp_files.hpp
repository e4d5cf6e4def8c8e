#pragma once
// Temporary files that nobody else can reach: a private directory per use (mode 0700, a fresh random name)
// that is removed with all it holds when its owner ends, and files created in it exclusively.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace velmora {

class PrivateDir {
public:
    // A new directory "<parent>/<prefix>XXXXXX"; the error is the system's text.
    static Result<PrivateDir> create(const std::filesystem::path& parent, std::string_view prefix);

    PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    PrivateDir& operator=(PrivateDir&&) = delete;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Creates the file (mode 0600) and writes all of bytes to it. An existing file or link under that name is
// an error, never written through. The error is the system's text.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace velmora
