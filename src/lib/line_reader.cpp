// Reading a stream line by line through a fixed buffer.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/process.hpp"

namespace velmora::proc {

bool LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ < end_) {
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            if (nl) {
                size_t len = static_cast<const char*>(nl) - start;
                line.append(start, len);
                pos_ += len + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.append(start, end_ - pos_);
            pos_ = end_;
        }
        if (eof_) return false;
        ssize_t n;
        do {
            n = ::read(fd_, buf_.data(), buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            eof_ = true;
            // A last line without its line end still counts (kept as it is), unless the stream failed.
            if (n == 0 && !line.empty()) return true;
            return false;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
    }
}

} // namespace velmora::proc
