#pragma once
// The presentation (teaching) window "presentation" and the slides its page shows. The back end keeps no
// slides: each one goes to the page as an event, and the page keeps the deck.
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "lib/registry.hpp"

namespace velmora {

struct Slide {
    std::string type; // passed on unread; the page draws "mermaid", "code" and anything else as text
    std::string content;
    std::optional<std::string> language;
    std::optional<std::string> title;

    // An object with these members (others ignored), or an array of the four values; throws ReadError.
    static Slide from_json(const json& v);
    // The event payload: the members in field order, absent optional ones left out.
    json to_json() const;
};

void register_teaching_commands(Registry& reg);

} // namespace velmora
