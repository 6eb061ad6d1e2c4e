#include "mmc_common/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mmc::common {

bool holdStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, as those below it are open.
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held < 0) return false;
        if (held != fd) {
            if (::dup2(held, fd) < 0) return false;
            ::close(held);
        }
    }
    return true;
}

} // namespace mmc::common
