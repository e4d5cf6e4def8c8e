/*
 * Writes time points as RFC 3339 or SQLite text and turns RFC 3339 text into UTC. Both RFC 3339
 * writers share one formatter, which takes the offset from the broken-down time; the parser does
 * its own calendar arithmetic and never consults the process's time zone.
 */
#include "lib/clock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace velmora {

namespace {

std::string format(std::chrono::system_clock::time_point t, bool utc) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    // The cast rounds towards zero, which is upwards for times before 1970. A quarter second
    // before the epoch becomes 0, is moved to -1 s and leaves 750000000 ns, written as ".750";
    // without this step the fraction would be negative.
    if (secs > t) secs -= seconds(1);
    auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    if (utc)
        gmtime_r(&tt, &tm);
    else
        localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // Takes the shortest form that loses nothing: 250000000 ns gives ".250", 250000 ns
        // ".000250" and 1500 ns ".000001500".
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    long off = utc ? 0 : tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the division, so that hours and minutes both come out positive:
    // -12600 s gives "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return out;
}

} // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point t) { return format(t, false); }
std::string rfc3339_utc(std::chrono::system_clock::time_point t) { return format(t, true); }

std::optional<std::string> rfc3339_to_utc(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then "Z" or "+HH:MM"/"-HH:MM"
    auto num = [&](size_t at, size_t len, int& out) {
        if (at + len > text.size()) return false;
        // Digits only, since from_chars alone would accept a minus sign or stop early at a stray
        // character.
        for (size_t i = at; i < at + len; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return std::from_chars(text.data() + at, text.data() + at + len, out).ec == std::errc{};
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // 19 fixed characters and at least one for the zone. The length is tested first, which keeps
    // the direct indexing after it in range.
    if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
        (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
        text[16] != ':' || !num(17, 2, s))
        return std::nullopt;
    size_t pos = 19;
    size_t frac_start = pos;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == frac_start + 1) return std::nullopt;
    }
    // Holds the dot as well, or nothing. Offsets are whole minutes, so the fraction can be copied
    // unchanged.
    const std::string_view fraction = text.substr(frac_start, pos - frac_start);
    int offset_min = 0;
    const std::string_view zone = text.substr(pos);
    if (zone == "Z" || zone == "z") {
        offset_min = 0;
    } else {
        int oh = 0, om = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !num(pos + 1, 2, oh) || zone[3] != ':' ||
            !num(pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A leap second is accepted and rolls over: 23:59:60Z becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    // Local time is ahead of UTC for a positive offset, hence the subtraction:
    // 2024-01-01T00:30:00+02:00 becomes 2023-12-31T22:30:00+00:00.
    const sys_seconds utc = local - minutes{offset_min};
    // Rounds down before 1970 too, so the time of day is never negative.
    const auto day_point = floor<days>(utc);
    const year_month_day out{day_point};
    const hh_mm_ss<seconds> tod{utc - day_point};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(out.year()),
                       static_cast<unsigned>(out.month()), static_cast<unsigned>(out.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), fraction);
}

std::string sqlite_datetime_utc(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

} // namespace velmora
