#pragma once
#include "lib/app.hpp"

namespace velmora {

struct HookManager {
    // Built at assembly with the default hooks.
    static HookManager with_defaults() { return {}; }
};

} // namespace velmora
