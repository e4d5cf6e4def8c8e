/*
 * Makes a private directory that removes itself, and writes new files with exclusive creation. A
 * PrivateDir owns its path from create to destructor, and a failed system call comes back as the
 * text of its errno.
 */
#include "lib/temp_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/process.hpp"

namespace velmora {

Result<PrivateDir> PrivateDir::create(const std::filesystem::path& parent, std::string_view prefix) {
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (!::mkdtemp(tmpl.data())) return err(proc::os_error_text(errno));
    return PrivateDir(std::filesystem::path(tmpl));
}

PrivateDir::~PrivateDir() {
    // A moved-from object has an empty path and must remove nothing.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec); // links inside are removed, not followed
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return err(proc::os_error_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(proc::os_error_text(errno));
        done += static_cast<size_t>(n);
    }
    // Closed by hand after release, so that an error close reports reaches the caller.
    if (::close(fd.release()) != 0) return err(proc::os_error_text(errno));
    return {};
}

} // namespace velmora
