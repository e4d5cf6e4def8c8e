// The action check: blocked patterns, the risk of a tool action, and the permission that covers it.
#include <algorithm>
#include <array>

#include "guard/guard.hpp"
#include "guard/shell_parts.hpp"
#include "lib/text.hpp"

namespace velmora {

namespace {

using guard::collapse_white_space;
using guard::command_parts;

std::string_view risk_name(RiskLevel r) {
    switch (r) {
    case RiskLevel::Safe:
        return "safe";
    case RiskLevel::Moderate:
        return "moderate";
    case RiskLevel::Critical:
        return "critical";
    case RiskLevel::Blocked:
        return "blocked";
    }
    return "moderate";
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// ---- Blocked patterns ----

bool is_operator_char(char c) {
    return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '{' || c == '}' || c == '<' ||
           c == '>';
}

// Lower case, each run of white space as one blank, and no blank beside an operator character: written so,
// "DROP\tTABLE", "rm  -rf /", "x >/dev/sda" and ":(){ :|:& };:" read like the patterns they spell.
std::string blocked_form(std::string_view s) {
    const std::string collapsed = collapse_white_space(unicode_lower(s));
    std::string out;
    out.reserve(collapsed.size());
    for (size_t i = 0; i < collapsed.size(); ++i) {
        const char c = collapsed[i];
        if (c == ' ') {
            const char next = i + 1 < collapsed.size() ? collapsed[i + 1] : '\0';
            if ((!out.empty() && is_operator_char(out.back())) || is_operator_char(next)) continue;
        }
        out += c;
    }
    return out;
}

class BlockedTest {
  public:
    explicit BlockedTest(const std::vector<std::string>& patterns) {
        for (const auto& p : patterns) {
            lower_.push_back(unicode_lower(p));
            normal_.push_back(blocked_form(p));
        }
    }

    bool command(std::string_view cmd, int depth = 0) const {
        const std::string lower = unicode_lower(cmd);
        if (text(lower)) return true;
        if (depth > kMaxQuoteDepth) return false;
        for (const auto& part : command_parts(lower)) {
            if (text(part)) return true;
            const auto words = guard::shell_words(part);
            if (rm_call(words)) return true;
            // A quoted command line ("sh -c '…'") is looked into as well.
            for (const auto& w : words)
                if (std::any_of(w.begin(), w.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' ||
                                                                         is_operator_char(c); }) &&
                    command(w, depth + 1))
                    return true;
        }
        return false;
    }

  private:
    static constexpr int kMaxQuoteDepth = 3;
    std::vector<std::string> lower_;
    std::vector<std::string> normal_;

    // As written, or in the blocked form.
    bool text(std::string_view lower) const {
        for (const auto& p : lower_)
            if (contains(lower, p)) return true;
        const std::string normal = blocked_form(lower);
        for (const auto& p : normal_)
            if (contains(normal, p)) return true;
        return false;
    }

    // An rm call that removes recursively and by force, whatever the order and spelling of its flags
    // ("-fr", "-r -f", "--recursive --force", flags after the operands), is judged as "rm -rf" on each of
    // its operands.
    bool rm_call(const std::vector<std::string>& words) const {
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] != "rm" && !ends_with(words[i], "/rm")) continue;
            bool recursive = false, force = false, options_end = false;
            std::vector<std::string_view> operands;
            for (size_t j = i + 1; j < words.size(); ++j) {
                std::string_view w = words[j];
                if (!options_end && w == "--") {
                    options_end = true;
                } else if (!options_end && starts_with(w, "--")) {
                    recursive = recursive || w == "--recursive";
                    force = force || w == "--force";
                } else if (!options_end && w.size() > 1 && w[0] == '-') {
                    recursive = recursive || contains(w.substr(1), "r");
                    force = force || contains(w.substr(1), "f");
                } else {
                    operands.push_back(w);
                }
            }
            if (!recursive || !force) continue;
            for (auto op : operands)
                if (text("rm -rf " + std::string(op))) return true;
        }
        return false;
    }
};

// ---- Risk ----

RiskLevel production_or(const std::optional<std::string>& path, RiskLevel otherwise) {
    return path && is_production_path(*path) ? RiskLevel::Critical : otherwise;
}

// A safe command name: one that ends in a blank ("ls ") must be followed by arguments; one without
// ("pwd") must stand as a whole word, alone or before a blank or a redirection.
bool begins_with_safe(std::string_view c, std::string_view name) {
    if (!starts_with(c, name)) return false;
    if (name.back() == ' ' || c.size() == name.size()) return true;
    const char next = c[name.size()];
    return next == ' ' || next == '<' || next == '>';
}

// The Bash rules on one simple command.
RiskLevel bash_part_risk(std::string_view part, const std::optional<std::string>& path) {
    const std::string lower = collapse_white_space(unicode_lower(part));
    const std::string_view c = lower;
    static constexpr std::array<std::string_view, 13> safe = {"ls ",    "pwd",  "echo ", "cat ",  "head ",
                                                              "tail ",  "wc ",  "grep ", "find ", "which ",
                                                              "whoami", "date", "uname"};
    for (auto p : safe)
        if (begins_with_safe(c, p)) return RiskLevel::Safe;

    const bool dangerous = contains(c, "--force") || contains(c, " -f ") || starts_with(c, "sudo ") ||
                           starts_with(c, "su ") || contains(c, "systemctl") || contains(c, "service ") ||
                           contains(c, "docker ") || contains(c, "kubectl") || starts_with(c, "rm ") ||
                           starts_with(c, "mv ") || contains(c, "chmod ") || contains(c, "chown ");
    if (dangerous) {
        if (path && is_production_path(*path)) return RiskLevel::Critical;
        if (starts_with(c, "rm ")) return contains(c, "-r") ? RiskLevel::Critical : RiskLevel::Moderate;
        return RiskLevel::Critical;
    }

    static constexpr std::array<std::string_view, 6> development = {"npm ",   "cargo ", "git ",
                                                                    "mkdir ", "touch ", "cp "};
    for (auto p : development)
        if (starts_with(c, p)) return contains(c, "git push") ? RiskLevel::Critical : RiskLevel::Moderate;
    return RiskLevel::Moderate;
}

// A command line is as risky as its riskiest simple command.
RiskLevel bash_risk(const std::vector<std::string>& parts, const std::optional<std::string>& path) {
    if (parts.empty()) return bash_part_risk("", path);
    RiskLevel worst = RiskLevel::Safe;
    for (const auto& part : parts)
        worst = std::max(worst, bash_part_risk(part, path));
    return worst;
}

RiskLevel risk_of(std::string_view tool, const std::vector<std::string>& parts,
                  const std::optional<std::string>& path) {
    if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "WebFetch" || tool == "WebSearch")
        return RiskLevel::Safe;
    if (tool == "Edit" || tool == "Write" || tool == "NotebookEdit")
        return production_or(path, RiskLevel::Moderate);
    if (tool == "Bash") return bash_risk(parts, path);
    return RiskLevel::Moderate;
}

// ---- Permissions ----

// An allow rule covers a command line only when it covers each of its simple commands (a single command
// is matched as written); a deny rule covers it when it covers the line or any one of them.
bool covers(const Permission& p, const std::string& tool, const std::string& command,
            const std::vector<std::string>& parts, const std::optional<std::string>& path) {
    if (p.tool && *p.tool != tool) return false;
    if (path && p.path_pattern && !matches_pattern(*p.path_pattern, *path)) return false;
    const auto hits = [&](const std::string& text) { return matches_pattern(p.pattern, text); };
    if (p.action == PermissionAction::Deny) return hits(command) || std::any_of(parts.begin(), parts.end(), hits);
    if (parts.size() <= 1) return hits(command);
    return std::all_of(parts.begin(), parts.end(), hits);
}

} // namespace

bool matches_pattern(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    if (std::count(pattern.begin(), pattern.end(), '*') == 1) {
        const auto star = pattern.find('*');
        const auto prefix = pattern.substr(0, star);
        const auto suffix = pattern.substr(star + 1);
        return starts_with(text, prefix) && ends_with(text, suffix);
    }
    return pattern == text;
}

bool is_production_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> prefixes = {"/var/www/prod", "/var/www/production",
                                                                 "/opt/prod", "/home/prod", "/srv/prod"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return starts_with(path, p); });
}

bool is_blocked(const std::vector<std::string>& blocked_patterns, std::string_view command) {
    return BlockedTest(blocked_patterns).command(command);
}

RiskLevel assess_risk(std::string_view tool, std::string_view command,
                      const std::optional<std::string>& path) {
    return risk_of(tool, command_parts(command), path);
}

std::string suggest_pattern(std::string_view command) {
    if (starts_with(command, "npm install ")) return "npm install *";
    if (starts_with(command, "git commit ")) return "git commit *";
    if (starts_with(command, "cargo ")) {
        auto pieces = guard::split_white_space(command);
        if (pieces.size() >= 2) return "cargo " + pieces[1] + " *";
    }
    return std::string(command);
}

json check_action(const GuardRails& rails, const std::string& tool, const std::string& command,
                  const std::optional<std::string>& path) {
    if (is_blocked(rails.blocked_patterns, command))
        return json{{"allowed", false},
                    {"reason", "Diese Aktion ist aus Sicherheitsgründen blockiert."},
                    {"risk", risk_name(RiskLevel::Blocked)}};
    const auto parts = command_parts(command);
    const RiskLevel risk = risk_of(tool, parts, path);
    for (const auto* list : {&rails.session_permissions, &rails.permanent_permissions}) {
        for (const auto& p : *list) {
            if (!covers(p, tool, command, parts, path)) continue;
            return json{{"allowed", p.action == PermissionAction::Allow},
                        {"matched_rule", p.id},
                        {"risk", risk_name(risk)}};
        }
    }
    const bool allowed = risk == RiskLevel::Safe;
    return json{{"allowed", allowed},
                {"needs_confirmation", !allowed},
                {"risk", risk_name(risk)},
                {"suggested_pattern", suggest_pattern(command)}};
}

} // namespace velmora
