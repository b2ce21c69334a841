/*
 * Wraps the native socket calls in one set of functions, written once for Winsock and once for
 * POSIX, with readPeer() shared by both. Results of reading and writing are reduced to SocketIo,
 * so callers need no platform error codes. WouldBlock relies on the descriptor being non-blocking,
 * which prepareSocket() sets up.
 */
#include "apserver/network/socket_handle.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace apserver {

namespace {
bool readPeer(const sockaddr_storage &peer, QHostAddress *address, quint16 *port) {
    address->setAddress(reinterpret_cast<const sockaddr *>(&peer));
    *port = peer.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    // Null for a family other than IPv4 and IPv6; the port read above then means nothing.
    return !address->isNull();
}
} // namespace

#ifdef Q_OS_WIN

bool prepareSocket(qintptr socket) {
    u_long nonBlocking = 1;
    return ::ioctlsocket(SOCKET(socket), FIONBIO, &nonBlocking) == 0;
}

bool socketPeer(qintptr socket, QHostAddress *address, quint16 *port) {
    sockaddr_storage peer{};
    int size = sizeof peer;
    return ::getpeername(SOCKET(socket), reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
           readPeer(peer, address, port);
}

SocketIo receiveNow(qintptr socket, char *data, qint64 size, qint64 *read) {
    *read = 0;
    // recv() takes an int here, so a request is capped at 1 << 30 bytes: 3 GiB asked for reads 1
    // GiB at most.
    const int n = ::recv(SOCKET(socket), data, int(qMin<qint64>(size, 1 << 30)), 0);
    if (n > 0) {
        *read = n;
        return SocketIo::Done;
    }
    // recv() also gives 0 for a size of 0, so size must be positive for this to mean the peer's
    // end.
    if (n == 0)
        return SocketIo::Ended;
    return WSAGetLastError() == WSAEWOULDBLOCK ? SocketIo::WouldBlock : SocketIo::Broken;
}

SocketIo sendNow(qintptr socket, const char *data, qint64 size, qint64 *sent) {
    *sent = 0;
    // send() may take only a part. If 65536 of 100000 bytes go and the next call would block,
    // *sent is 65536 and the caller has to go on from there.
    while (*sent < size) {
        const int n =
            ::send(SOCKET(socket), data + *sent, int(qMin<qint64>(size - *sent, 1 << 30)), 0);
        if (n > 0)
            *sent += n;
        else if (WSAGetLastError() == WSAEWOULDBLOCK)
            return SocketIo::WouldBlock;
        else
            return SocketIo::Broken;
    }
    return SocketIo::Done;
}

void endSending(qintptr socket) {
    ::shutdown(SOCKET(socket), SD_SEND);
}

void closeSocket(qintptr socket) {
    ::closesocket(SOCKET(socket));
}

#else

bool prepareSocket(qintptr socket) {
    // The present flags are read first so that adding O_NONBLOCK keeps them.
    const int flags = ::fcntl(int(socket), F_GETFL);
    return flags >= 0 && ::fcntl(int(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool socketPeer(qintptr socket, QHostAddress *address, quint16 *port) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return ::getpeername(int(socket), reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
           readPeer(peer, address, port);
}

SocketIo receiveNow(qintptr socket, char *data, qint64 size, qint64 *read) {
    *read = 0;
    for (;;) {
        const ssize_t n = ::recv(int(socket), data, size_t(size), 0);
        if (n > 0) {
            *read = n;
            return SocketIo::Done;
        }
        if (n == 0)
            return SocketIo::Ended;
        // A signal interrupted the call before any data came, so it is made again.
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? SocketIo::WouldBlock : SocketIo::Broken;
    }
}

SocketIo sendNow(qintptr socket, const char *data, qint64 size, qint64 *sent) {
    *sent = 0;
    while (*sent < size) {
        // MSG_NOSIGNAL turns a write to a gone peer into an error, returned as Broken, where
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(int(socket), data + *sent, size_t(size - *sent), MSG_NOSIGNAL);
        if (n > 0)
            *sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return SocketIo::WouldBlock;
        else
            return SocketIo::Broken;
    }
    return SocketIo::Done;
}

void endSending(qintptr socket) {
    ::shutdown(int(socket), SHUT_WR);
}

void closeSocket(qintptr socket) {
    ::close(int(socket));
}

#endif

} // namespace apserver
