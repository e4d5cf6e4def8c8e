#include "lib/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lib/process.hpp"

namespace velmora {

RegularFileRead read_regular_file(const std::string& path, const RegularFileRules& rules) {
    using Status = RegularFileRead::Status;
    RegularFileRead r;
    auto fail = [&r](Status s, int e = 0) {
        r.status = s;
        r.error = e;
        r.bytes.clear();
        return r;
    };
    auto refused = [&](const struct stat& st) -> std::optional<Status> {
        if (!S_ISREG(st.st_mode)) return Status::NotRegular;
        if (rules.owned_by_user && st.st_uid != ::geteuid()) return Status::NotOwned;
        if (static_cast<unsigned long long>(st.st_size) > rules.max_bytes) return Status::TooLarge;
        return std::nullopt;
    };

    // Looked at before the open: opening a device can do things of its own.
    struct stat st {};
    if ((rules.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return fail(Status::Unopenable, errno);
    if (!rules.follow_links && S_ISLNK(st.st_mode)) return fail(Status::Unopenable, ELOOP);
    if (auto s = refused(st)) return fail(*s);

    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
    proc::Fd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return fail(Status::Unopenable, errno);
    // The path may name something else by now.
    if (::fstat(fd.get(), &st) != 0) return fail(Status::ReadFailed, errno);
    if (auto s = refused(st)) return fail(*s);

    // Read to the end; a file that grew past the limit since the look is refused as soon as it shows.
    r.bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Status::ReadFailed, errno);
        if (n == 0) break;
        if (r.bytes.size() + static_cast<size_t>(n) > rules.max_bytes) return fail(Status::TooLarge);
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    r.status = Status::Read;
    return r;
}

} // namespace velmora
