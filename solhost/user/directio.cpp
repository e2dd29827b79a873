#include "solhost/user/directio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>

extern "C" int solhost_directio(int fd, int advice)
{
    if (advice != DIRECTIO_ON && advice != DIRECTIO_OFF) {
        errno = EINVAL;
        return -1;
    }
    // The command carries no data: its argument travels by value. A Linux device (a raw disk's
    // loop device) refuses a command it does not know with EINVAL.
    if (ioctl(fd, SOLHOST_FIODIRECTIO, static_cast<unsigned long>(advice)) != 0 && errno != ENOTTY &&
        errno != ENOSYS && errno != EINVAL)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    int want = advice == DIRECTIO_ON ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
    return want == fl ? 0 : fcntl(fd, F_SETFL, want);
}
