/*
 * Writes each log line with its line end and flush under one mutex shared by stdout and stderr, so
 * lines from different threads never mix.
 */
#include "lib/log.hpp"

#include <cstdio>
#include <mutex>

namespace velmora {

namespace {
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
void write_line(std::FILE* f, std::string_view line) {
    std::lock_guard lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}
} // namespace

void log_line(std::string_view line) { write_line(stdout, line); }
void log_err_line(std::string_view line) { write_line(stderr, line); }

} // namespace velmora
