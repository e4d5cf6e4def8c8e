#pragma once
// Outside programs for the desktop around the app: D-Bus calls through dbus-send, the virtual X screen
// (Xvfb) with screenshots, and the hint on browser automation.
#include <string>
#include <string_view>
#include <vector>

#include "lib/registry.hpp"

namespace velmora {

// dbus_list_services, dbus_call, xvfb_start, xvfb_stop, xvfb_status, xvfb_screenshot, playwright_info.
void register_programs_commands(Registry& reg);

namespace programs {

// The well-known bus names in dbus-send's printed reply to ListNames: every line that, trimmed, reads
// `string "…"`; unique names (":1.5") dropped; sorted by bytes, each once.
std::vector<std::string> bus_names_from_reply(std::string_view printed);

// dbus_list_services and dbus_call (part of register_programs_commands).
void register_dbus_commands(Registry& reg);

} // namespace programs

} // namespace velmora
