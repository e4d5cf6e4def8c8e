#pragma once
// The gate on the shell's own operations from a page (events and the link opener). The app's commands are
// not gated by window; only pages of the app's own origin reach either.
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace velmora {

// The shell operations a page can ask for, by their names as used in refusals.
inline constexpr std::string_view kOpListen = "event.listen";
inline constexpr std::string_view kOpUnlisten = "event.unlisten";
inline constexpr std::string_view kOpEmit = "event.emit";
inline constexpr std::string_view kOpOpen = "shell.open";

// Ok when the page may call the operation; otherwise the refusal text, which names the operation.
Result<void> check_shell_operation(std::string_view op, std::string_view window_label, bool own_page);

} // namespace velmora
