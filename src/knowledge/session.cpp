/*
 * Holds the in-memory state behind the hints: the running knowledge session and a cache of
 * rendered texts that expire. The session's methods take no lock of their own, and the shared
 * instance is handed out inside Managed, while HintCache guards its map with its own mutex. Both
 * shared instances are created at first use.
 */
#include "knowledge/session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/log.hpp"

namespace velmora::kb {

void KbSessionState::reset() {
    keywords.clear();
    shown_ids.clear();
    project.reset();
    message_count = 0;
    log_line("🔄 Session-Topic zurückgesetzt (Smart Hints v2)");
}

void KbSessionState::remember_shown(const std::vector<int64_t>& ids) {
    // Repeated ids are kept and use up room. With 25 stored and 10 new ones there are 35, so the
    // oldest 5 go.
    shown_ids.insert(shown_ids.end(), ids.begin(), ids.end());
    if (shown_ids.size() > kMaxShownIds)
        shown_ids.erase(shown_ids.begin(), shown_ids.end() - static_cast<ptrdiff_t>(kMaxShownIds));
}

std::string KbSessionState::status() const {
    return fmt::format("Keywords: {} | Shown: {} | Messages: {} | Project: {}", keywords.size(), shown_ids.size(),
                       message_count, project.value_or("none"));
}

Managed<KbSessionState>& kb_session() {
    static Managed<KbSessionState> session;
    return session;
}

HintCache::HintCache(Clock clock) : clock_(std::move(clock)) {}

std::optional<std::string> HintCache::lookup(const std::string& key) const {
    std::lock_guard l(m_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto now = clock_();
    // A clock that reads earlier than the storing time counts as age zero, so the entry is still
    // fresh.
    const auto age = now < it->second.stored_at ? std::chrono::steady_clock::duration::zero()
                                                : now - it->second.stored_at;
    // An entry exactly 60 s old has expired. It stays in the map and in size() until it is
    // overwritten, evicted or invalidated.
    if (age >= kTtl) return std::nullopt;
    return it->second.text;
}

void HintCache::insert(const std::string& key, std::string text) {
    std::lock_guard l(m_);
    if (entries_.size() >= kMaxEntries) {
        // The map can't be empty here, so the iterator is valid to erase. Dropping one of 100
        // leaves room for the new entry.
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.stored_at < b.second.stored_at;
        });
        entries_.erase(oldest);
    }
    entries_[key] = Cached{std::move(text), clock_()};
}

size_t HintCache::invalidate() {
    std::lock_guard l(m_);
    const size_t n = entries_.size();
    entries_.clear();
    logf("🗑️ KB-Cache invalidiert ({} Eintraege geloescht)", n);
    return n;
}

size_t HintCache::size() const {
    std::lock_guard l(m_);
    return entries_.size();
}

HintCache& hint_cache() {
    static HintCache cache;
    return cache;
}

} // namespace velmora::kb
