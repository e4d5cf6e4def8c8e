#pragma once
// Hooks bound to the agent's life-cycle events, and the bounded record of their firings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/registry.hpp"

namespace velmora {

struct Hook {
    std::string name;
    std::string event;
    std::string description;
    bool enabled = true;
};

struct HookExecution {
    std::string timestamp; // UTC, RFC 3339 with +00:00
    std::string event;
    std::string hook_name;
    uint64_t duration_ms = 0;
    bool success = true;
    std::string summary;
};

struct HookManager {
    std::map<std::string, std::vector<Hook>> hooks; // by event name
    std::vector<HookExecution> executions;          // oldest first
    size_t max_executions = 500;

    // Built at assembly with the five default hooks, all enabled.
    static HookManager with_defaults();
    void add_hook(Hook h);
};

void register_hook_commands(Registry& reg);

} // namespace velmora
