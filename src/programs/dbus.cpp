// dbus_list_services and dbus_call: dbus-send from an argument vector, its output passed back as text.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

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

// The bus daemon answers ListNames at once; a method call may take as long as dbus-send's own reply wait.
constexpr auto kListLimit = std::chrono::seconds(10);
constexpr auto kCallLimit = std::chrono::seconds(30);

// What dbus-send's output may put into a reply for the page. A bus lists a few hundred names (some 50 bytes
// each as printed), and a method's reply (an introspection text at most) fits well into the second; a
// dbus-send that floods its output gets no more to the page than this.
constexpr size_t kListOutputBytes = size_t{1} << 20;
constexpr size_t kCallReplyBytes = size_t{256} << 10;
// A method's output past this is no reply at all: the call says so instead of passing on its start.
constexpr size_t kCallOutputBytes = size_t{16} << 20;

std::string timed_out_text(std::chrono::seconds limit) {
    return fmt::format("dbus-send antwortet nicht: nach {} s abgebrochen", limit.count());
}

runtime::Task<Result<JsonReply>> dbus_list_services(App&, Args a) {
    // (Options as a named value: GCC 12 mishandles braced lists inside a co_await.)
    proc::RunOptions list{.program = "dbus-send",
                          .args = {"--print-reply", bus_flag(a), "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                          .timeout = kListLimit,
                          .max_out = kListOutputBytes};
    auto r = co_await proc::run_async(std::move(list));
    if (!r) co_return err("dbus-send ListNames: " + r.error());
    if (r->timed_out) co_return err(timed_out_text(kListLimit));
    if (r->out_overflow)
        co_return err(fmt::format("dbus-send ListNames: Ausgabe größer als {} MB", kListOutputBytes >> 20));
    if (!r->success()) co_return err(shown(utf8_lossy(r->err), kShownLineBytes));
    co_return json(programs::bus_names_from_reply(utf8_lossy(r->out)));
}

runtime::Task<Result<JsonReply>> dbus_call(App&, Args a) {
    const std::string& service = a.text("service");
    const std::string& path = a.text("path");
    const std::string& method = a.text("method");
    if (!valid_name_chars(service, false)) co_return err("Ungültiger Service-Name");
    if (!valid_name_chars(path, true)) co_return err("Ungültiger D-Bus Pfad");
    // dbus-send reads a path or method that begins with "-" as one of its options ("--system" switches
    // the bus); every object path begins with "/".
    if (!path.starts_with('/')) co_return err("Ungültiger D-Bus Pfad: muss mit \"/\" beginnen");
    if (!valid_name_chars(method, false)) co_return err("Ungültiger Methodenname");
    if (method.starts_with('-')) co_return err("Ungültiger Methodenname: darf nicht mit \"-\" beginnen");

    std::vector<std::string> args{"--print-reply", bus_flag(a), "--dest=" + service, path, method};
    if (auto extra = a.opt<std::vector<std::string>>("args")) args.insert(args.end(), extra->begin(), extra->end());
    proc::RunOptions call;
    call.program = "dbus-send";
    call.args = std::move(args);
    call.timeout = kCallLimit;
    call.max_out = kCallOutputBytes;
    auto r = co_await proc::run_async(std::move(call));
    if (!r) co_return err("dbus-send Fehler: " + r.error());
    if (r->timed_out) co_return err(timed_out_text(kCallLimit));
    if (r->out_overflow)
        co_return err(fmt::format("dbus-send Fehler: Ausgabe größer als {} MB", kCallOutputBytes >> 20));
    json out = json::object();
    out["success"] = r->success();
    out["stdout"] = shown(utf8_lossy(r->out), kCallReplyBytes);
    out["stderr"] = shown(utf8_lossy(r->err), kCallReplyBytes);
    out["exit_code"] = r->exit_code();
    co_return out;
}

} // namespace

void programs::register_dbus_commands(Registry& reg) {
    reg.add_async("dbus_list_services", {arg::opt_flag("session")}, dbus_list_services);
    reg.add_async("dbus_call",
            {arg::text("service"), arg::text("path"), arg::text("method"), arg::opt_texts("args"),
             arg::opt_flag("session")},
            dbus_call);
}

} // namespace velmora
