#include "lib/record.hpp"

#include <fmt/format.h>

#include <vector>

namespace velmora {

RecordReader::RecordReader(const json& v, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields)
    : v_(v), name_(struct_name), fields_(fields) {
    if (!v.is_object() && !v.is_array())
        throw ReadError(json_reason::invalid_type(v, fmt::format("struct {}", name_)));
    if (v.is_array() && v.size() > fields_.size())
        throw ReadError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (v.is_object()) {
        // Only text parsed with RepeatedKeys::KeepBoth can hold a key twice; unknown keys may repeat.
        const auto& members =
            static_cast<const std::vector<std::pair<const std::string, json>>&>(v.get_ref<const json::object_t&>());
        for (size_t i = 1; i < members.size(); ++i) {
            const std::string& k = members[i].first;
            bool known = false;
            for (auto f : fields_) known = known || f == k;
            if (!known) continue;
            for (size_t j = 0; j < i; ++j)
                if (members[j].first == k) throw ReadError(fmt::format("duplicate field `{}`", k));
        }
    }
}

const json* RecordReader::raw(std::string_view f) const {
    if (v_.is_object()) {
        auto it = v_.find(f);
        return it == v_.end() ? nullptr : &*it;
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] != f) continue;
        if (i >= v_.size())
            throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", v_.size(),
                                        name_, fields_.size()));
        return &v_[i];
    }
    return nullptr;
}

void RecordReader::throw_missing(std::string_view f) const {
    throw ReadError(fmt::format("missing field `{}`", f));
}

json RecordReader::value(std::string_view f) const {
    const json* v = raw(f);
    if (!v) throw_missing(f);
    return *v;
}

std::optional<json> RecordReader::opt_value(std::string_view f) const {
    const json* v = raw(f);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

} // namespace velmora
