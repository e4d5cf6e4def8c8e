#pragma once
// Large command replies wait here until the page that asked fetches them as bytes through the app's own
// scheme, which is much cheaper than handing megabytes over as a script value. Each waits under a name of
// 128 random bits, for one read only, for a short time, and only for the window it was made for.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The path below the app's origin under which a waiting reply is fetched: the prefix, then its name.
inline constexpr std::string_view kReplyPathPrefix = "/.reply/";

class ReplySlots {
  public:
    using Clock = std::chrono::steady_clock;

    ReplySlots(Clock::duration lifetime, size_t max_bytes) : lifetime_(lifetime), max_bytes_(max_bytes) {}

    // Keeps the body for the window `owner` and gives the name to fetch it by; nothing when the slots are
    // full (the body is then left to the caller, who hands the reply over directly).
    std::optional<std::string> put(std::string&& body, uint64_t owner, Clock::time_point now);

    // The body once, to its own window, before it expires. Any look-up of an existing name ends it.
    std::optional<std::string> take(std::string_view name, uint64_t owner, Clock::time_point now);

    // A closed window's replies go with it.
    void drop_owner(uint64_t owner);

    // Drops what has expired; true while anything still waits.
    bool sweep(Clock::time_point now);

    size_t held_bytes() const { return held_bytes_; }

  private:
    struct Slot {
        std::string body;
        uint64_t owner;
        Clock::time_point expires;
    };
    void erase(std::map<std::string, Slot, std::less<>>::iterator it);

    Clock::duration lifetime_;
    size_t max_bytes_;
    size_t held_bytes_ = 0;
    std::map<std::string, Slot, std::less<>> slots_;
};

// The name in a request path, when it is a reply path with a well-formed name.
std::optional<std::string_view> reply_name_of(std::string_view path);

} // namespace velmora
