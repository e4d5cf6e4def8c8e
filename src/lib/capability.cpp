/*
 * Decides whether a page may use one of the shell's own operations. The operation must be on a
 * fixed list, and the page must be the app's own, shown in one of the known windows.
 */
#include "lib/capability.hpp"

#include <fmt/format.h>

#include <array>

#include "lib/text.hpp"

namespace velmora {

namespace {
// One capability for the three windows of the app, granting the operations below.
constexpr std::array<std::string_view, 3> kWindows{"main", "presentation", "chat-detached"};
constexpr std::array<std::string_view, 4> kGranted{kOpListen, kOpUnlisten, kOpEmit, kOpOpen};

template <size_t N> bool contains(const std::array<std::string_view, N>& a, std::string_view v) {
    for (auto x : a)
        if (x == v) return true;
    return false;
}
} // namespace

Result<void> check_shell_operation(std::string_view op, std::string_view window_label, bool own_page) {
    // Tested first, so an operation that is not granted gets this text whatever window asks.
    if (!contains(kGranted, op)) return err(fmt::format("Operation {} ist nicht freigegeben", shown(op)));
    if (!own_page || !contains(kWindows, window_label))
        return err(fmt::format("Operation {} ist für das Fenster '{}' nicht erlaubt", shown(op), shown(window_label)));
    return {};
}

} // namespace velmora
