#pragma once
// Guard rails: blocked command patterns and allow/deny permissions.
#include "lib/app.hpp"

namespace velmora {

struct GuardRails {
    // Built at assembly with the default blocked patterns.
    static GuardRails with_defaults() { return {}; }
};

// Set-up: loads the permanent permissions from the database into GuardRails.
void load_permanent_permissions(App& app);

} // namespace velmora
