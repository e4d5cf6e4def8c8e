/*
 * Keeps reply bodies in a map under random hex names, with a running byte total that enforces the
 * size limit. Storing first sweeps out expired slots, and taking removes the slot whether or not
 * the body is handed over. Callers pass in the current time, and nothing here locks, so calls from
 * several threads must be serialised outside.
 */
#include "lib/reply_slots.hpp"

#include <sys/random.h>

#include <stdexcept>

#include <fmt/format.h>

namespace velmora {

namespace {
// Two hex digits per byte make a 32-character name, the length reply_name_of insists on.
constexpr size_t kNameBytes = 16;

std::string random_name() {
    unsigned char raw[kNameBytes];
    size_t got = 0;
    while (got < sizeof raw) {
        // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues
        // from what it has.
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Keine Zufallszahlen vom System");
        }
        got += static_cast<size_t>(n);
    }
    std::string name;
    for (unsigned char c : raw)
        name += fmt::format("{:02x}", c);
    return name;
}
} // namespace

std::optional<std::string> ReplySlots::put(std::string&& body, uint64_t owner, Clock::time_point now) {
    sweep(now);
    // The held total never exceeds the limit, so this subtraction cannot wrap: with a limit of 100
    // and 70 held, 30 fits and 31 is refused.
    if (body.size() > max_bytes_ - held_bytes_) return std::nullopt;
    std::string name = random_name();
    held_bytes_ += body.size();
    slots_.emplace(name, Slot{std::move(body), owner, now + lifetime_});
    return name;
}

std::optional<std::string> ReplySlots::take(std::string_view name, uint64_t owner, Clock::time_point now) {
    auto it = slots_.find(name);
    if (it == slots_.end()) return std::nullopt;
    bool fits = it->second.owner == owner && now < it->second.expires;
    // Subtracted before the move below, after which the body's size no longer tells what was held.
    held_bytes_ -= it->second.body.size();
    std::string body = fits ? std::move(it->second.body) : std::string();
    slots_.erase(it);
    if (!fits) return std::nullopt;
    return body;
}

void ReplySlots::drop_owner(uint64_t owner) {
    for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (it->second.owner == owner) erase(it);
        it = next;
    }
}

bool ReplySlots::sweep(Clock::time_point now) {
    for (auto it = slots_.begin(); it != slots_.end();) {
        // Fetched first, because erasing invalidates the iterator to the erased slot.
        auto next = std::next(it);
        if (now >= it->second.expires) erase(it);
        it = next;
    }
    return !slots_.empty();
}

void ReplySlots::erase(std::map<std::string, Slot, std::less<>>::iterator it) {
    held_bytes_ -= it->second.body.size();
    slots_.erase(it);
}

std::optional<std::string_view> reply_name_of(std::string_view path) {
    // A path shorter than the prefix compares unequal here, so the next substr cannot start past
    // its end.
    if (path.substr(0, kReplyPathPrefix.size()) != kReplyPathPrefix) return std::nullopt;
    std::string_view name = path.substr(kReplyPathPrefix.size());
    if (name.size() != 2 * kNameBytes) return std::nullopt;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    // The result is a view into path and lives no longer than its text.
    return name;
}

} // namespace velmora
