/*
 * Turns a chat message into search words, using two fixed word lists and topic tables read from
 * JSON. knowledge_tables() loads those tables once per process, from the user's file or else from
 * the built-in text, and both texts pass through parse_knowledge_tables. detect_topic and
 * extract_keywords get the tables as an argument, lower-case the message and share one topic
 * search. Matching compares bytes, so the message, the tables and the word lists must all be lower
 * case.
 */
#include "knowledge/keywords.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/store_setup.hpp"
#include "lib/log.hpp"
#include "lib/shell_config.hpp"
#include "lib/strict_json.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace velmora::kb {

namespace {

// Searched as substrings of the lowered message, so a capital letter here would never match. The
// order here is the order in the keyword list.
constexpr std::string_view kTechTerms[] = {
    "mysql", "docker", "tauri", "svelte", "rust", "cargo", "nixos", "forgejo", "portainer", "rirova-bridge",
    "wissensbasis", "knowledge", "webhook", "api", "cors", "jwt", "sse", "websocket"};

// Compared with whole words after lower-casing. Entries under 3 bytes, such as "du", are already
// dropped by the length test in extract_keywords.
constexpr std::string_view kStopWords[] = {
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einer", "einem", "einen", "und", "oder", "aber",
    "doch", "noch", "auch", "nur", "schon", "mal", "dann", "ist", "sind", "war", "hat", "haben", "wird",
    "werden", "kann", "können", "soll", "muss", "müssen", "darf", "will", "wollen", "möchte", "würde",
    "sollte", "ich", "du", "er", "sie", "es", "wir", "ihr", "mein", "dein", "sein", "mit", "für", "auf", "von",
    "aus", "bei", "nach", "über", "unter", "vor", "wie", "was", "wer", "wo", "wann", "warum", "wieso",
    "weshalb", "nicht", "kein", "keine", "keinen", "keinem", "this", "that", "the", "and", "for", "with",
    "from", "into", "bitte", "danke", "okay", "alles", "nächste", "mach", "zeig", "gib", "mir", "dir", "uns",
    "hier", "dort", "jetzt", "gerade", "einfach", "phase", "feature", "erstelle", "implementiere", "baue"};

constexpr std::string_view kProjectMarker = "projekte/";
constexpr size_t kWordStepLimit = 8;

bool holds(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_stop_word(std::string_view w) {
    return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
}

// Expects text that is already lowered. The order of the topics decides: the first one with a
// trigger anywhere in the text wins, even inside a longer word, and the folder name is tried only
// when no trigger matches.
std::optional<std::string> topic_of_lowered(const std::string& lower, const KnowledgeTables& tables) {
    for (const auto& t : tables.topics)
        for (const auto& trig : t.triggers)
            if (lower.find(trig) != std::string::npos) return t.label;
    // "projekte/my app/src" gives "my app/src", is cut at the slash to "my app" and becomes
    // "my-app".
    size_t at = lower.find(kProjectMarker);
    if (at == std::string::npos) return std::nullopt;
    std::string folder = lower.substr(at + kProjectMarker.size());
    if (size_t slash = folder.find('/'); slash != std::string::npos) folder.resize(slash);
    std::replace(folder.begin(), folder.end(), ' ', '-');
    if (folder.size() <= 2) return std::nullopt;
    return folder;
}

// A word goes on up to a character that is neither alphanumeric nor "-", "_" or ".".
std::vector<std::string_view> split_words(std::string_view s) {
    // The views point into s, so the caller must keep that text alive while it uses them.
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        size_t len = 0;
        char32_t c = decode_utf8_at(s, i, len);
        bool word_char = c == '-' || c == '_' || c == '.' || is_unicode_alphanumeric(c);
        if (!word_char) {
            // With two separators in a row, i equals start, so no empty word is stored: "api,
            // v1.2" gives "api" and "v1.2".
            if (i > start) out.push_back(s.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

// True for "2024", false for "1.2" because of the dot. An empty word would also count as numeric,
// but the caller has dropped short words by then.
bool all_numeric(std::string_view w) {
    for (size_t i = 0; i < w.size();) {
        size_t len = 0;
        if (!is_unicode_numeric(decode_utf8_at(w, i, len))) return false;
        i += len;
    }
    return true;
}

// Null means the key is absent; a key holding JSON null still gives a pointer and is left to the
// caller's type check. The pointer refers into o and must not outlive it.
const json* member(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A file that can't be opened gives an empty text rather than an error, so it is left to the
// parser to judge.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// All or nothing: one malformed row fails the whole text, and no partly filled tables come back.
// An absent section is no error and leaves its list empty.
Result<KnowledgeTables> parse_knowledge_tables(std::string_view text) {
    auto parsed = strict_json::parse(text);
    if (!parsed) return err(parsed.error());
    const json& v = parsed->value;
    if (!v.is_object()) return err("ein Objekt erwartet");
    KnowledgeTables t;
    if (const json* topics = member(v, "topics")) {
        if (!topics->is_array()) return err("„topics“ muss eine Liste sein");
        for (const auto& row : *topics) {
            const json* label = row.is_object() ? member(row, "label") : nullptr;
            const json* triggers = row.is_object() ? member(row, "triggers") : nullptr;
            if (!label || !label->is_string() || label->get_ref<const std::string&>().empty() || !triggers ||
                !triggers->is_array())
                return err("jedes Thema braucht „label“ (Text) und „triggers“ (Liste von Texten)");
            Topic topic{unicode_lower(label->get<std::string>()), {}};
            for (const auto& trig : *triggers) {
                if (!trig.is_string()) return err("„triggers“ enthält nur Texte");
                // An empty trigger would be found in every message and make its topic win each
                // time.
                if (!trig.get_ref<const std::string&>().empty())
                    topic.triggers.push_back(unicode_lower(trig.get<std::string>()));
            }
            t.topics.push_back(std::move(topic));
        }
    }
    if (const json* phrases = member(v, "session_hint_phrases")) {
        if (!phrases->is_array()) return err("„session_hint_phrases“ muss eine Liste sein");
        for (const auto& row : *phrases) {
            const json* trig = row.is_object() ? member(row, "trigger") : nullptr;
            const json* phrase = row.is_object() ? member(row, "phrase") : nullptr;
            if (!trig || !trig->is_string() || !phrase || !phrase->is_string())
                return err("jeder Eintrag von „session_hint_phrases“ braucht „trigger“ und „phrase“ (Texte)");
            // Only the trigger is lowered for matching; the phrase keeps its spelling.
            t.session_phrases.push_back({unicode_lower(trig->get<std::string>()), phrase->get<std::string>()});
        }
    }
    return t;
}

std::optional<std::string> knowledge_tables_path() {
    namespace fs = std::filesystem;
    fs::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if unset, and the home directory is used instead.
    if (xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        auto home = DataDirSource::from_environment().home;
        if (!home || home->empty()) return std::nullopt;
        base = fs::path(*home) / ".config";
    }
    return (base / kAppIdentifier / "knowledge.json").string();
}

const KnowledgeTables& knowledge_tables() {
    // The static is initialised once, even with concurrent first callers, so an edited file takes
    // effect only after a restart. A missing file falls through to the default without a log line,
    // and a default that fails to parse leaves empty tables.
    static const KnowledgeTables tables = [] {
        if (auto path = knowledge_tables_path(); path && std::filesystem::exists(*path)) {
            auto t = parse_knowledge_tables(read_file(*path));
            if (t) return std::move(t).value();
            logf("⚠️ Wissensbasis-Konfiguration {} nicht lesbar: {} — Standard wird verwendet", *path, shown(t.error(), kShownLineBytes));
        }
        auto d = parse_knowledge_tables(kDefaultTablesJson);
        return d ? std::move(d).value() : KnowledgeTables{};
    }();
    return tables;
}

std::optional<std::string> detect_topic(std::string_view message, const KnowledgeTables& tables) {
    return topic_of_lowered(unicode_lower(message), tables);
}

std::vector<std::string> extract_keywords(std::string_view message, const KnowledgeTables& tables) {
    const std::string lower = unicode_lower(message);
    std::vector<std::string> list;
    if (auto topic = topic_of_lowered(lower, tables)) list.push_back(std::move(*topic));
    // A term inside a longer word counts too: "wissensbasis" adds itself and then "sse".
    for (auto term : kTechTerms)
        if (lower.find(term) != std::string::npos && !holds(list, term)) list.emplace_back(term);
    for (auto word : split_words(lower)) {
        if (word.size() < 3 || is_stop_word(word) || all_numeric(word)) continue;
        if (!holds(list, word)) list.emplace_back(word);
        // Topic and terms are not limited, and the test comes after the word was handled. A list
        // that already holds 8 entries can therefore still gain one word before the loop ends.
        if (list.size() >= kWordStepLimit) break;
    }
    return list;
}

} // namespace velmora::kb
