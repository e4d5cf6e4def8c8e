/*
 * Checks the outer shape of a JSON value once, in the constructor, and then looks its fields up by
 * name on demand. Lookups go through raw, which finds an object's member by key or an array's
 * element by the name's position in the field list. The reader holds a reference to the JSON and
 * views of the field names, so both must outlive it.
 */
#include "lib/record.hpp"

#include <fmt/format.h>

#include <vector>

#include "lib/text.hpp"

namespace velmora {

RecordReader::RecordReader(const json& v, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields)
    : v_(v), name_(struct_name), fields_(fields) {
    if (!v.is_object() && !v.is_array())
        throw ReadError(json_reason::invalid_type(v, fmt::format("struct {}", name_)));
    // Only a surplus is refused here: with three fields, four elements throw at once, while two
    // pass until the third field is asked for.
    if (v.is_array() && v.size() > fields_.size())
        throw ReadError(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    if (v.is_object()) {
        // Only text parsed with RepeatedKeys::KeepBoth can hold a key twice; unknown keys may repeat. A
        // lookup finds a key's first member, so a known key is repeated where its lookup lands before it.
        const auto& members = v.get_ref<const json::object_t&>();
        for (auto m = members.begin(); m != members.end(); ++m) {
            bool known = false;
            for (auto f : fields_) known = known || f == m->first;
            if (known && members.find(m->first) != m)
                throw ReadError(fmt::format("duplicate field `{}`", shown(m->first)));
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
        // A short array throws even for an optional field, because opt_value comes through here
        // before it can answer none.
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

// An absent key and an explicit null both give none, so a caller cannot tell them apart.
std::optional<json> RecordReader::opt_value(std::string_view f) const {
    const json* v = raw(f);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

} // namespace velmora
