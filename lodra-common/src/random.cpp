#include "lodra/common/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace lodra {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

Expected<void, std::error_code> read_urandom(std::span<std::byte> out) noexcept {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno_code(errno));
    std::size_t done = 0;
    int err = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : EIO;
            break;
        }
    }
    ::close(fd);
    if (err != 0) return unexpected(errno_code(err));
    return {};
}

}  // namespace

Expected<void, std::error_code> random_bytes(std::span<std::byte> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // Flags 0: blocks only until the pool is first initialised, then never fails for want of
        // entropy. Large requests may come back short or be interrupted; both just continue.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EPERM) return read_urandom(out.subspan(done));
        return unexpected(errno_code(errno));
    }
    return {};
}

}  // namespace lodra
