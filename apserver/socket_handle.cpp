#include "apserver/socket_handle.h"

#ifdef Q_OS_WIN
namespace apserver {

qintptr duplicateSocket(qintptr) {
    return -1;
}
qint64 sendWithoutWaiting(qintptr, const char *, qint64) {
    return -1;
}
void closeDuplicate(qintptr) {}

} // namespace apserver
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apserver {

qintptr duplicateSocket(qintptr socket) {
    return ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
}

qint64 sendWithoutWaiting(qintptr socket, const char *data, qint64 size) {
    qint64 sent = 0;
    while (sent < size) {
        const ssize_t n =
            ::send(int(socket), data + sent, size_t(size - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1;
    }
    return sent;
}

void closeDuplicate(qintptr socket) {
    ::close(int(socket));
}

} // namespace apserver
#endif
