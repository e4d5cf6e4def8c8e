/*
 * Answers get_slash_commands with a JSON array built from a fixed list and two folders under HOME.
 * Each request walks the folders again and nothing is cached, so a new or edited Markdown file
 * shows up in the next answer. Every file found goes through slash_description, which yields
 * either its first non-blank line or a fixed German text, so one unreadable file never fails the
 * whole catalogue. The merged list is sorted last, which makes the result independent of folder
 * order.
 */
#include "slash_commands/slash_commands.hpp"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "lib/log.hpp"
#include "lib/regular_file.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

const std::vector<SlashCommand>& builtins() {
    static const std::vector<SlashCommand> list{
        {"help", "Hilfe und verfügbare Commands anzeigen", "builtin", "builtin"},
        {"clear", "Chat-Verlauf leeren", "builtin", "builtin"},
        {"compact", "Konversation kompaktieren (Token sparen)", "builtin", "builtin"},
        {"model", "KI-Modell wechseln (Vega/Orion/Lyra)", "builtin", "builtin"},
        {"cost", "Aktuelle Token-Kosten anzeigen", "builtin", "builtin"},
        {"doctor", "System-Diagnose und Health-Check", "builtin", "builtin"},
        {"review", "Code-Review für aktuelles Projekt", "builtin", "builtin"},
    };
    return list;
}

bool is_unicode_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs valid UTF-8, because the GLib calls decode without checking; slash_description tests the
// whole text before it cuts lines from it. The result is a view into the caller's bytes.
std::string_view trim(std::string_view s) {
    // Leading white space.
    while (!s.empty()) {
        gunichar c = g_utf8_get_char(s.data());
        if (!is_unicode_space(c)) break;
        s.remove_prefix(static_cast<size_t>(g_utf8_next_char(s.data()) - s.data()));
    }
    // Trailing white space: step back to each character's first byte.
    while (!s.empty()) {
        // Continuation bytes have the form 10xxxxxx, so the walk back stops at a lead byte. For 61
        // C2 A0, i goes from 2 to 1, U+00A0 is decoded there and both its bytes are dropped,
        // leaving "a".
        size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        gunichar c = g_utf8_get_char(s.data() + i);
        if (!is_unicode_space(c)) break;
        s.remove_suffix(s.size() - i);
    }
    return s;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// True for a folder or device too; whether the path is a readable regular file is settled later,
// in slash_description.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The entry names of a folder in the order it yields them; a read error ends the listing.
std::vector<std::string> list_dir(const std::string& p) {
    std::vector<std::string> out;
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // unique_ptr skips its deleter for null, so a failed opendir returns an empty list without
    // reaching closedir.
    std::unique_ptr<DIR, CloseDir> d(::opendir(p.c_str()));
    if (!d) return out;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // The name is copied because the next readdir may overwrite the entry.
        out.emplace_back(n);
    }
    return out;
}

int rank(const std::string& category) {
    if (category == "builtin") return 0;
    if (category == "custom") return 1;
    if (category == "skill") return 2;
    return 3;
}

} // namespace

// Takes the first line that is not blank and strips its heading marks: "\n## Deploy app\nmore"
// gives "Deploy app". A line of nothing but # signs also ends the search, with an empty
// description.
std::string slash_description(const std::string& path) {
    // The files lie where the agent can write, and the catalogue is read on the GTK thread: a FIFO or a
    // link to a device named like a command must not stall the window, nor a huge file fill the memory.
    auto file = read_regular_file(path, {.max_bytes = kMaxDescribedFileBytes});
    if (!file.ok()) return "Datei nicht lesbar";
    std::string_view text(file.bytes);
    if (!is_valid_utf8(text)) return "Datei nicht lesbar";
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a further newline the rest becomes empty, which ends the loop after the last
        // line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view t = trim(line);
        if (t.empty()) continue;
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        return std::string(trim(t));
    }
    return "Keine Beschreibung";
}

std::vector<SlashCommand> build_slash_commands() {
    // A copy, so the entries appended below never reach the shared static list.
    std::vector<SlashCommand> list = builtins();
    const char* home_c = std::getenv("HOME");
    if (!home_c || !is_valid_utf8(home_c)) {
        log_err_line("⚠️ HOME-Umgebungsvariable nicht gesetzt");
        return list;
    }
    const std::string home = home_c;
    auto join = [](const std::string& a, const std::string& b) {
        return !a.empty() && a.back() == '/' ? a + b : a + "/" + b;
    };

    const std::string commands = join(join(home, ".rirova"), "commands");
    if (is_dir(commands)) {
        for (const auto& name : list_dir(commands)) {
            // Only the last dot counts and the case must match: "a.b.md" becomes "a.b", while
            // ".md" and "x.MD" are skipped.
            auto dot = name.rfind('.');
            if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "md") != 0)
                continue;
            std::string path = join(commands, name);
            // The file is opened by its raw bytes; only the name and source handed out are
            // converted to valid UTF-8.
            list.push_back({utf8_lossy(std::string_view(name).substr(0, dot)), slash_description(path), "custom", utf8_lossy(path)});
        }
    }
    const std::string skills = join(join(home, ".rirova"), "skills");
    if (is_dir(skills)) {
        for (const auto& name : list_dir(skills)) {
            std::string dir = join(skills, name);
            if (!is_dir(dir)) continue;
            std::string file = join(dir, "SKILL.md");
            if (!exists(file)) continue;
            list.push_back({utf8_lossy(name), slash_description(file), "skill", utf8_lossy(file)});
        }
    }
    // Nothing is merged: a custom "help" stays in the list after the built-in one, since the
    // category outranks the name.
    std::stable_sort(list.begin(), list.end(), [](const SlashCommand& a, const SlashCommand& b) {
        int ra = rank(a.category), rb = rank(b.category);
        if (ra != rb) return ra < rb;
        return a.name < b.name; // std::string compares bytes as unsigned char
    });
    return list;
}

void register_slash_commands(Registry& reg) {
    reg.add_main_thread("get_slash_commands", {}, [](App&, const Args&) -> Result<json> {
        json out = json::array();
        for (const auto& c : build_slash_commands()) {
            json o = json::object();
            o["name"] = c.name;
            o["description"] = c.description;
            o["category"] = c.category;
            o["source"] = c.source;
            out.push_back(std::move(o));
        }
        return out;
    });
}

} // namespace velmora
