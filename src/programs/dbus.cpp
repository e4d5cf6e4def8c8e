// dbus_list_services and dbus_call: dbus-send from an argument vector, its output passed back as text.
#include <algorithm>

#include "lib/process.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "programs/programs.hpp"

namespace velmora {

namespace programs {

std::vector<std::string> bus_names_from_reply(std::string_view printed) {
    constexpr std::string_view kPrefix = "string \"";
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= printed.size()) {
        size_t end = printed.find('\n', start);
        if (end == std::string_view::npos) end = printed.size();
        // Trimming White_Space also takes the "\r" of a "\r\n" line end.
        std::string_view line = trim_unicode(printed.substr(start, end - start));
        if (line.size() > kPrefix.size() && line.starts_with(kPrefix) && line.ends_with('"')) {
            std::string_view name = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
            if (!name.starts_with(':')) names.emplace_back(name);
        }
        if (end == printed.size()) break;
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace programs

namespace {

std::string bus_flag(const Args& a) { return a.opt<bool>("session").value_or(true) ? "--session" : "--system"; }

// Letters and digits in the Unicode sense, "-", "." and "_", and "/" where `slash` allows it.
bool valid_name_chars(std::string_view s, bool slash) {
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        char32_t c = decode_utf8_at(s, i, len);
        i += len;
        if (is_unicode_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_' || (slash && c == U'/')) continue;
        return false;
    }
    return true;
}

Result<json> dbus_list_services(App&, const Args& a) {
    auto r = proc::run({.program = "dbus-send",
                        .args = {"--print-reply", bus_flag(a), "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.ListNames"}});
    if (!r) return err("dbus-send ListNames: " + r.error());
    if (!r->success()) return err(utf8_lossy(r->err));
    return json(programs::bus_names_from_reply(utf8_lossy(r->out)));
}

Result<json> dbus_call(App&, const Args& a) {
    const std::string& service = a.text("service");
    const std::string& path = a.text("path");
    const std::string& method = a.text("method");
    if (!valid_name_chars(service, false)) return err("Ungültiger Service-Name");
    if (!valid_name_chars(path, true)) return err("Ungültiger D-Bus Pfad");
    // dbus-send reads a path or method that begins with "-" as one of its options ("--system" switches
    // the bus); every object path begins with "/".
    if (!path.starts_with('/')) return err("Ungültiger D-Bus Pfad: muss mit \"/\" beginnen");
    if (!valid_name_chars(method, false)) return err("Ungültiger Methodenname");
    if (method.starts_with('-')) return err("Ungültiger Methodenname: darf nicht mit \"-\" beginnen");

    std::vector<std::string> args = {"--print-reply", bus_flag(a), "--dest=" + service, path, method};
    if (auto extra = a.opt<std::vector<std::string>>("args")) args.insert(args.end(), extra->begin(), extra->end());
    auto r = proc::run({.program = "dbus-send", .args = std::move(args)});
    if (!r) return err("dbus-send Fehler: " + r.error());
    json out = json::object();
    out["success"] = r->success();
    out["stdout"] = utf8_lossy(r->out);
    out["stderr"] = utf8_lossy(r->err);
    out["exit_code"] = r->exit_code();
    return out;
}

} // namespace

void programs::register_dbus_commands(Registry& reg) {
    reg.add("dbus_list_services", {arg::opt_flag("session")}, dbus_list_services);
    reg.add("dbus_call",
            {arg::text("service"), arg::text("path"), arg::text("method"), arg::opt_texts("args"),
             arg::opt_flag("session")},
            dbus_call);
}

} // namespace velmora
