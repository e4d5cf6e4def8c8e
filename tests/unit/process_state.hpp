#pragma once
// Whether a process still runs, from /proc: for the tests that check that nothing is left behind.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace velmora::testing {

// The process's state letter ('Z' for one that has ended and that nobody has collected), or 0 when gone.
inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Gone, or ended and not yet collected by whoever it belongs to now: it runs nothing any more.
inline bool process_ended(pid_t pid) {
    const char state = process_state(pid);
    return state == 0 || state == 'Z';
}

} // namespace velmora::testing
