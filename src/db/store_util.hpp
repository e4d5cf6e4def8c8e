#pragma once
// Shared by the store's command handlers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "db/database.hpp"
#include "lib/app.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace velmora::store {

// Runs f(const Database&) under the Database lock, held across all of the command's statements.
// An SQL failure thrown inside becomes the command's error text (SQLite's own message).
// R is the reply: a json value, or a JsonReply for a listing written straight to text.
template <class R = json, class F> Result<R> with_db(App& app, F&& f) {
    auto db = app.state<Database>();
    if (!db) return err("Datenbank nicht initialisiert");
    auto guard = db->lock();
    return f(static_cast<const Database&>(*guard));
}

// A non-negative limit as SQLite binds it (signed 64-bit); a value beyond that range means "no bound".
inline int64_t limit_or(const std::optional<uint64_t>& limit, uint64_t fallback) {
    uint64_t v = limit.value_or(fallback);
    return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

} // namespace velmora::store
