#pragma once
// Topic and keyword extraction from a chat message, and the deployment's tables they use (the topics of
// the user's projects and the session-hint phrases), read from an editable configuration file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace velmora::kb {

struct Topic {
    std::string label;                 // lower case
    std::vector<std::string> triggers; // lower case, none empty
};

struct SessionHintPhrase {
    std::string trigger; // lower case
    std::string phrase;
};

struct KnowledgeTables {
    std::vector<Topic> topics;
    std::vector<SessionHintPhrase> session_phrases;
};

// Reads the configuration's JSON text: {"topics": [{"label", "triggers": [...]}], "session_hint_phrases":
// [{"trigger", "phrase"}]}. Labels and triggers are lower-cased; empty triggers are dropped.
Result<KnowledgeTables> parse_knowledge_tables(std::string_view text);

// config/knowledge.json, compiled in: the tables in effect when the user has no file of their own.
extern const std::string_view kDefaultTablesJson;

// The configuration file: $XDG_CONFIG_HOME (absolute) or ~/.config, then dev.velmora.velmora/knowledge.json.
std::optional<std::string> knowledge_tables_path();

// The tables of this process: the configuration file when it exists and can be read (read once, at first
// use), else the built-in default. An unreadable file is reported once.
const KnowledgeTables& knowledge_tables();

// The label of the first topic with a trigger in the lower-cased message; else the folder after
// "projekte/", blanks turned into "-", when it is longer than 2 bytes.
std::optional<std::string> detect_topic(std::string_view message, const KnowledgeTables& tables);

// The topic label, then the technical terms found, then candidate words of the message until 8 entries.
std::vector<std::string> extract_keywords(std::string_view message, const KnowledgeTables& tables);

} // namespace velmora::kb
