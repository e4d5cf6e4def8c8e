#pragma once
#include <chrono>
#include <string>

namespace velmora {

// RFC 3339 as the back end writes it: seconds, a fraction of 3, 6 or 9 digits only when there is one,
// and the offset as +HH:MM / -HH:MM (UTC is "+00:00", never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point t);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
inline std::string now_local() { return rfc3339_local(std::chrono::system_clock::now()); }
inline std::string now_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

// SQLite's datetime('now') form: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string sqlite_datetime_utc(std::chrono::system_clock::time_point t);

} // namespace velmora
