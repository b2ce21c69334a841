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
bool peerReset(qintptr) {
    return false;
}

} // namespace apserver
#else
#include <cerrno>
#include <fcntl.h>
#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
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

bool peerReset(qintptr socket) {
#ifdef Q_OS_LINUX
    // A peer that only shut its sending side leaves the socket in CLOSE_WAIT.
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(int(socket), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_CLOSE;
#else
    Q_UNUSED(socket);
    return false;
#endif
}

} // namespace apserver
#endif
