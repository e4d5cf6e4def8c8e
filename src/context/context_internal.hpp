#pragma once
// Helpers shared by the context module's sources.
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "lib/app.hpp"

namespace velmora::context_detail {

// Unicode White_Space, on UTF-8 text (the text is known to be valid UTF-8).
std::string_view trim_unicode(std::string_view s);
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

// Column readers with the store's conversion texts ("Invalid column type Text at index: 2, name: priority").
std::string column_text(const sql::Stmt& st, int col, const char* name);
std::optional<std::string> column_opt_text(const sql::Stmt& st, int col, const char* name);
int64_t column_integer(const sql::Stmt& st, int col, const char* name, int64_t min, int64_t max);

// The Database state, or the error text when it is not registered.
std::shared_ptr<Managed<Database>> database_or_throw(App& app);

} // namespace velmora::context_detail
