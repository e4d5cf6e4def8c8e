#pragma once
// The lock file that records the running instance's process id. It only warns: a second instance leaves the
// first one's file as it is.
#include <string>

namespace velmora {

inline constexpr const char* kLockFilePath = "/tmp/velmora.lock";

// Checks the file at start and writes this process's id, unless another live process holds it: then it warns
// and leaves the file alone. Never fails; problems are warned about on stderr.
void check_and_write_lock_file(const std::string& path = kLockFilePath);

// Deletes the file unless it holds another process's id; prints what happened. A missing file prints nothing.
void remove_lock_file(const std::string& path = kLockFilePath);

// Deletes the file only when it holds this process's id (an update that hands over to its new build);
// true when it did. Anything else at the path stays as it is.
bool remove_own_lock_file(const std::string& path = kLockFilePath);

// Reads the lock file's text as an unsigned 32-bit process id (optional "+", digits only, after trimming).
bool parse_lock_pid(const std::string& text, uint32_t& pid);

} // namespace velmora
