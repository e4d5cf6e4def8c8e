#pragma once
// Plain German log lines on stdout, one line per event, flushed at once. No levels, no time stamps.
#include <fmt/format.h>
#include <string_view>

namespace velmora {

void log_line(std::string_view line);
void log_err_line(std::string_view line); // only where stderr is wanted (lock-file and HOME warnings)

template <class... A> void logf(fmt::format_string<A...> f, A&&... a) {
    log_line(fmt::format(f, std::forward<A>(a)...));
}
template <class... A> void logf_err(fmt::format_string<A...> f, A&&... a) {
    log_err_line(fmt::format(f, std::forward<A>(a)...));
}

} // namespace velmora
