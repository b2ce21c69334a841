/*
 * Builds the one-line text for a failed socket call from Qt's error kind and the name of the call.
 * socketErrorText() gets a number from osErrorNumber() and its description from
 * osErrorDescription(); both exist in a Windows and a POSIX form with the same signatures, so a
 * change to one form usually needs its counterpart. The number comes from the error kind alone, so
 * a later system call cannot alter it.
 */
#include "dblink/socket_error.h"

#ifdef Q_OS_WIN
// winsock2.h before windows.h, which would bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace {

// Qt reports the kind of failure, not the system's number; each kind maps back
// to the number the system gives for its usual cause.
#ifdef Q_OS_WIN
int osErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::SocketAccessError:
        return WSAEACCES;
    case QAbstractSocket::SocketResourceError:
        return WSAENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return WSAENETUNREACH;
    case QAbstractSocket::AddressInUseError:
        return WSAEADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return WSAEADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return WSAEAFNOSUPPORT;
    default:
        // Kinds without a case, TLS and proxy errors among them, are reported as an aborted
        // connection.
        return WSAECONNABORTED;
    }
}

QString osErrorDescription(int number) {
    wchar_t buffer[512];
    // The size is given in characters, not bytes. On failure the length is 0, the trimming loop
    // does not run and the description is empty.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       DWORD(number), 0, buffer, DWORD(sizeof buffer / sizeof buffer[0]), nullptr);
    // System messages end in ".\r\n", which the error text does not repeat.
    while (length > 0 && (buffer[length - 1] <= L' ' || buffer[length - 1] == L'.'))
        --length;
    // The length must be passed, because trimming only lowers the count and leaves the old
    // terminator where it was.
    return QString::fromWCharArray(buffer, int(length));
}
#else
int osErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        // A failed name lookup has no errno value of its own that strerror() could describe, so
        // the unreachable host stands in for it.
        return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EAFNOSUPPORT;
    default:
        return ECONNABORTED;
    }
}

QString osErrorDescription(int number) {
    // Converted to a QString at once, as a later strerror() call may overwrite the buffer.
    return QString::fromLocal8Bit(std::strerror(number));
}
#endif

} // namespace

// The words "Windows socket error" appear on every platform; only the description and number
// differ. On Linux a refused connection with api "connect" reads "Windows socket error: Connection
// refused (111), on API 'connect'".
QString socketErrorText(QAbstractSocket::SocketError error, const QString &api) {
    const int number = osErrorNumber(error);
    return QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
        .arg(osErrorDescription(number))
        .arg(number)
        .arg(api);
}
