#pragma once
// Reading a record (an object of named fields, or an array of the values in field order) from JSON, with
// the reader's reasons: "missing field `x`", "invalid type: …, expected …", "invalid length …".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/registry.hpp"

namespace velmora {

class RecordReader {
public:
    // fields: every field of the record in declaration order (used for the array form).
    RecordReader(const json& v, std::string_view struct_name, std::initializer_list<std::string_view> fields);

    std::string text(std::string_view f) const { return req<std::string>(f, ArgKind::Text); }
    std::optional<std::string> opt_text(std::string_view f) const { return opt<std::string>(f, ArgKind::Text); }
    bool flag(std::string_view f) const { return req<bool>(f, ArgKind::Flag); }
    std::optional<bool> opt_flag(std::string_view f) const { return opt<bool>(f, ArgKind::Flag); }
    double number(std::string_view f) const { return req<double>(f, ArgKind::Number); }
    std::optional<double> opt_number(std::string_view f) const { return opt<double>(f, ArgKind::Number); }
    int32_t i32(std::string_view f) const { return req<int32_t>(f, ArgKind::I32); }
    std::optional<int32_t> opt_i32(std::string_view f) const { return opt<int32_t>(f, ArgKind::I32); }
    int64_t i64(std::string_view f) const { return req<int64_t>(f, ArgKind::I64); }
    std::optional<int64_t> opt_i64(std::string_view f) const { return opt<int64_t>(f, ArgKind::I64); }
    uint64_t u64(std::string_view f) const { return req<uint64_t>(f, ArgKind::U64); }
    json value(std::string_view f) const; // required, any value (null is a value here)
    std::optional<json> opt_value(std::string_view f) const;

    // The raw JSON of a field, or null when absent.
    const json* raw(std::string_view f) const;

    template <class T> T req(std::string_view f, ArgKind kind) const {
        const json* v = raw(f);
        if (!v) throw_missing(f);
        return std::any_cast<T>(read_kind(kind, *v));
    }
    template <class T> std::optional<T> opt(std::string_view f, ArgKind kind) const {
        const json* v = raw(f);
        if (!v || v->is_null()) return std::nullopt;
        return std::any_cast<T>(read_kind(kind, *v));
    }

private:
    [[noreturn]] void throw_missing(std::string_view f) const;
    const json& v_;
    std::string name_;
    std::vector<std::string_view> fields_;
};

} // namespace velmora
