#pragma once
#include "lib/app.hpp"

namespace velmora {

// The memory start-up task, started on the runtime by the set-up step.
void start_memory_task();

} // namespace velmora
