#pragma once
// Helpers shared by the context module's sources.
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "lib/app.hpp"
#include "lib/unicode.hpp"

namespace velmora::context_detail {

// Column readers with the store's conversion texts ("Invalid column type Text at index: 2, name: priority").
std::string column_text(const sql::Stmt& st, int col, const char* name);
std::optional<std::string> column_opt_text(const sql::Stmt& st, int col, const char* name);
int64_t column_integer(const sql::Stmt& st, int col, const char* name, int64_t min, int64_t max);

// The Database state, or the error text when it is not registered.
std::shared_ptr<Managed<Database>> database_or_throw(App& app);

} // namespace velmora::context_detail
