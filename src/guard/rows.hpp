#pragma once
// Shared by the guard-rail, audit and memory modules: strict column readers for stored rows, and the
// reader rules for record arguments that must be JSON objects.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "lib/json.hpp"

namespace velmora::rows {

// Column readers. A column of another storage class than asked for, text that is not UTF-8, or an integer
// outside the asked range throws sql::SqlError with a text naming the column.
std::string text(sql::Stmt& st, int col);
std::optional<std::string> opt_text(sql::Stmt& st, int col);
uint32_t u32(sql::Stmt& st, int col);
// An integer that fits 32 signed bits, read as a flag: every value other than 0 is true.
bool flag32(sql::Stmt& st, int col);

// One field of an object-only record: `read` gets the member's value (type errors throw ReadError).
struct Field {
    std::string_view name;
    bool required;
    std::function<void(const json&)> read;
};

// Reads a record that must be a JSON object: any other kind fails with "invalid type: …, expected struct
// {name}". Known members are read in the order they appear (the first badly typed one fails), unknown ones
// are ignored; then the first absent required field, in field order, fails with "missing field `…`".
void read_object(const json& v, std::string_view struct_name, const std::vector<Field>& fields);

// Member readers with the JSON reader's reasons.
std::string read_text(const json& v);
std::optional<std::string> read_opt_text(const json& v);
bool read_flag(const json& v);
uint32_t read_u32(const json& v);

} // namespace velmora::rows
