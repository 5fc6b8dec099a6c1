#include "socket_wait.h"

#include <poll.h>

bool WaitSocket(int socket, bool forWrite, int timeoutMs)
{
    pollfd fd{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int r = poll(&fd, 1, timeoutMs);
    // A failed or interrupted wait counts as ready: the caller looks again.
    return r != 0;
}
