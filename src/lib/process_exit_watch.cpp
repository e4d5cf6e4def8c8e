// The list of running process groups (for the kill when the app ends) and the reaping of long-lived
// children; the watch itself is in process_internal.hpp.
#include <signal.h>

#include "lib/process_internal.hpp"
#include "lib/runtime.hpp"

namespace velmora::proc {

namespace detail {

// The process groups of the runs whose program has not been reaped yet, for the kill when the app ends. A
// group is listed only while its leader has not been reaped, so its id cannot have gone to another group;
// plain atomics, so that a signal handler may read them. A run beyond the last slot is not listed (its own
// time limit still takes its group).
constexpr size_t kGroupSlots = 1024;
std::atomic<pid_t> g_running_groups[kGroupSlots];

void list_group(pid_t leader) {
    for (auto& slot : g_running_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, leader)) return;
    }
}

void unlist_group(pid_t leader) {
    for (auto& slot : g_running_groups) {
        pid_t listed = leader;
        if (slot.compare_exchange_strong(listed, 0)) return;
    }
}

} // namespace detail

using namespace detail;

void kill_running_programs() {
    for (auto& slot : g_running_groups)
        if (const pid_t leader = slot.load(); leader > 0) ::kill(-leader, SIGKILL);
}

void reap_on_exit(pid_t pid, std::function<void(int wait_status)> on_exit, bool kill_group) {
    std::make_shared<ExitWatch>(
        runtime::io_executor(), pid,
        [on_exit = std::move(on_exit)](Result<int> ws) {
            if (ws && on_exit) on_exit(*ws);
        },
        kill_group)
        ->start();
}

} // namespace velmora::proc
