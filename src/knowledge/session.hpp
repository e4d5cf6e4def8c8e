#pragma once
// What the knowledge hints remember between calls: the knowledge session (keywords, entries shown, the
// project, the message count) and the cache of session-hint texts. One of each per process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/state.hpp"

namespace velmora::kb {

struct KbSessionState {
    static constexpr size_t kMaxKeywords = 20;
    static constexpr size_t kMaxShownIds = 30;

    std::vector<std::string> keywords; // distinct, oldest first
    std::vector<int64_t> shown_ids;    // oldest first
    std::optional<std::string> project;
    uint32_t message_count = 0;

    // Empties everything and writes "🔄 Session-Topic zurückgesetzt (Smart Hints v2)".
    void reset();
    // Appends the ids and keeps the last kMaxShownIds.
    void remember_shown(const std::vector<int64_t>& ids);
    // "Keywords: {} | Shown: {} | Messages: {} | Project: {}".
    std::string status() const;
};

// The process-wide knowledge session.
Managed<KbSessionState>& kb_session();

// Rendered session-hint texts for 60 s, at most 100 of them. The clock is a seam for tests.
class HintCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kMaxEntries = 100;
    static constexpr std::chrono::seconds kTtl{60};

    explicit HintCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // A copy of the text stored under exactly this key, when it is younger than the time to live.
    std::optional<std::string> lookup(const std::string& key) const;
    // Stores the text; a full cache first loses its oldest entry (even when the key is already there).
    void insert(const std::string& key, std::string text);
    // Removes every entry and writes "🗑️ KB-Cache invalidiert ({} Eintraege geloescht)"; gives the count.
    size_t invalidate();
    size_t size() const;

private:
    struct Cached {
        std::string text;
        std::chrono::steady_clock::time_point stored_at;
    };
    Clock clock_;
    mutable std::mutex m_;
    std::map<std::string, Cached> entries_;
};

// The process-wide hint cache.
HintCache& hint_cache();

} // namespace velmora::kb
