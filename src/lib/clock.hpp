#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// RFC 3339 as the back end writes it: seconds, a fraction of 3, 6 or 9 digits only when there is one,
// and the offset as +HH:MM / -HH:MM (UTC is "+00:00", never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point t);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
inline std::string now_local() { return rfc3339_local(std::chrono::system_clock::now()); }
inline std::string now_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

// The same instant as a UTC text ("+00:00"), the fraction kept as written; none when the text is not an
// RFC 3339 time with seconds and a numeric offset or "Z".
std::optional<std::string> rfc3339_to_utc(std::string_view text);

// SQLite's datetime('now') form: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string sqlite_datetime_utc(std::chrono::system_clock::time_point t);

} // namespace velmora
