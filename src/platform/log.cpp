#include "platform/log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace logging {

std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
}

void writeRaw(std::string_view bytes) {
    std::lock_guard<std::recursive_mutex> g(lock());
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void line(std::string_view level, std::string_view message) {
    std::string buf;
    buf.reserve(level.size() + message.size() + 3);
    buf.append(level).append(": ").append(message).push_back('\n');
    writeRaw(buf);
}

}  // namespace logging
