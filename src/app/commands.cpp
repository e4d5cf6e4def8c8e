/*
 * Fills one Registry by handing it to each module's own registration function in turn, then ties a
 * session's deletion to the answers still running for it. That link is made here through a hook,
 * which is set apart from the registry.
 */
#include "app/commands.hpp"

#include "db/store.hpp"
#include "session/session.hpp"
#include "audit/audit.hpp"
#include "guard/guard.hpp"
#include "memory/memory.hpp"
#include "context/context.hpp"
#include "chat_window/chat_window.hpp"
#include "hooks/hooks.hpp"
#include "ide/ide.hpp"
#include "programs/programs.hpp"
#include "rirova/rirova.hpp"
#include "session/session.hpp"
#include "slash_commands/slash_commands.hpp"
#include "knowledge/knowledge.hpp"
#include "teaching/teaching.hpp"
#include "update/update.hpp"
#include "voice/voice.hpp"

namespace velmora {

void register_all_commands(Registry& reg) {
    // A module's commands reach the registry only through its call here, so a new module needs its
    // own line.
    register_store_commands(reg);
    register_session_commands(reg);
    register_guard_commands(reg);
    register_audit_commands(reg);
    register_memory_commands(reg);
    register_context_commands(reg);
    register_rirova_commands(reg);
    register_hook_commands(reg);
    register_chat_window_commands(reg);
    register_slash_commands(reg);
    register_knowledge_commands(reg);
    register_ide_commands(reg);
    register_programs_commands(reg);
    register_teaching_commands(reg);
    register_voice_commands(reg);
    register_update_commands(reg);
    // A deleted session's answer is not left running.
    set_session_deleted_hook(drop_turns_of_session);
}

} // namespace velmora
