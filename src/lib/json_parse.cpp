/*
 * Builds a json value from the parser's events. put_ref() places each value: as the root while
 * nothing is open, at the end of the innermost array, or in the member that key() picked.
 * Containers go in empty and are filled in place: for {"a":[1]} the empty array is stored under a,
 * its address is pushed on stack_, and 1 is then appended to it.
 */
#include "lib/json_parse.hpp"

#include <vector>

namespace velmora {

namespace {

// A DOM builder for the SAX interface that appends a repeated key instead of overwriting it.
class KeepDuplicates {
public:
    explicit KeepDuplicates(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        stack_.push_back(put_ref(json::object()));
        return true;
    }
    bool key(json::string_t& k) {
        auto& obj = stack_.back()->get_ref<json::object_t&>();
        if (obj.find(k) == obj.end()) {
            slot_ = &obj[k];
        } else {
            // ordered_map is a vector of pairs: a second pair with the same key keeps the repetition.
            auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(obj);
            members.emplace_back(k, nullptr);
            slot_ = &members.back().second;
        }
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(put_ref(json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        throw e;
    }

private:
    bool put(json v) {
        put_ref(std::move(v));
        return true;
    }
    json* put_ref(json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    json& root_;
    // The open containers, outermost first. The pointers stay valid because a container gains no
    // element while one inside it is still open.
    std::vector<json*> stack_;
    // The member awaiting its value. key() sets it anew before each member's value, so a pointer
    // left over from a nested object is not used.
    json* slot_ = nullptr;
};

} // namespace

json parse_json_keeping_duplicates(std::string_view text) {
    json root;
    KeepDuplicates sax(root);
    json::sax_parse(text, &sax);
    return root;
}

} // namespace velmora
