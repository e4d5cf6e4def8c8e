#pragma once
// Reading small files from places that other users or the agent can write to. Only a regular file is read:
// a FIFO would block the reader for good and a device such as /dev/zero never ends. The open itself never
// blocks, and no more than a limit is read.
#include <cstddef>
#include <string>

namespace velmora {

struct RegularFileRules {
    size_t max_bytes = 0;
    bool follow_links = true;   // false: a symbolic link at the path is not opened (error ELOOP)
    bool owned_by_user = false; // true: a file of another owner than this process's effective user is refused
};

struct RegularFileRead {
    enum class Status {
        Read,       // bytes holds the whole file
        Unopenable, // missing, no permission, a link where none is followed: error holds the errno
        NotRegular, // a FIFO, a device, a socket or a folder
        NotOwned,   // owned by another user (only with owned_by_user)
        TooLarge,   // longer than max_bytes
        ReadFailed, // the read itself failed: error holds the errno
    };
    Status status = Status::Unopenable;
    std::string bytes;
    int error = 0;
    bool ok() const { return status == Status::Read; }
};

RegularFileRead read_regular_file(const std::string& path, const RegularFileRules& rules);

} // namespace velmora
