#include "unique_fd.h"

#include <unistd.h>

void UniqueFd::reset(int newFd)
{
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}
