#include "memory/memory.hpp"

#include "lib/log.hpp"
#include "lib/runtime.hpp"

namespace velmora {

void start_memory_task() {
    runtime::post([] { log_line("🧠 Initialisiere Gedächtnis-System..."); });
}

} // namespace velmora
