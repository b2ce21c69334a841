/*
 * Opens one station connection to the local server, over plain TCP or TLS, and moves whole frames
 * out and raw bytes in. The constructor connects, runs the handshake when a context is given, and
 * trades hello messages through the same sendWhole and readAvailable that callers use later. The
 * socket is non-blocking, so waitFor turns a call that would block into a bounded wait. Failures
 * end in fail().
 */
#include "bench/station_link.h"

#include "db/fail.h"
#include "tests/support/fixture_texts.h"
#include "wire/frame.h"
#include "wire/messages.h"

#include <QCborValue>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Limits each single poll, not a whole operation: a frame that keeps moving in small pieces can
// take longer in total.
constexpr int WaitMs = 20000;

// ERR_get_error takes the oldest entry off the thread's OpenSSL error queue, so a second call for
// the same failure would show another text or none.
QString sslError(const char *what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLatin1(text));
}

} // namespace

std::shared_ptr<SSL_CTX> stationTlsContext(const QString &caFile) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        fail(sslError("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context.get(), caFile.toLocal8Bit().constData(), nullptr) !=
        1)
        fail(sslError("the CA file"));
    // Set on the context, since each SSL made from it copies these parameters; a chain to the CA
    // alone would accept a certificate issued for another address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context.get()), "127.0.0.1");
    // A record in one read from the socket, not its header and then its body.
    SSL_CTX_set_read_ahead(context.get(), 1);
    return context;
}

StationLink::StationLink(quint16 port, const std::shared_ptr<SSL_CTX> &context)
    : context_(context) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        fail(QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket still blocks here, so connect returns either connected or failed; O_NONBLOCK set
    // earlier would make it return with EINPROGRESS.
    if (::connect(socket_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        fail(QStringLiteral("connect: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    const int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);
    if (context_) {
        ssl_ = SSL_new(context_.get());
        if (!ssl_ || SSL_set_fd(ssl_, socket_) != 1)
            fail(sslError("SSL_new"));
        // On a non-blocking socket SSL_connect returns before the handshake is done. Wait for the
        // direction it names, then call it again until it gives 1.
        for (;;) {
            const int done = SSL_connect(ssl_);
            if (done == 1)
                break;
            const int why = SSL_get_error(ssl_, done);
            if (!(why == SSL_ERROR_WANT_READ && waitFor(POLLIN)) &&
                !(why == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)))
                fail(sslError("the TLS handshake"));
        }
    }
    sendWhole(wire::encodeFrame(
        wire::toCbor(wire::HelloRequest{fixture::ServerGuid, fixture::ServerName})));
    QByteArray answer;
    // The size test comes first because the length may be read only once a full header is there.
    // With a length of 50 the loop runs until HeaderSize + 50 bytes have come.
    while (answer.size() < wire::HeaderSize ||
           answer.size() < wire::HeaderSize + qFromBigEndian<quint32>(answer.constData())) {
        // Bytes already inside OpenSSL no longer show on the socket, so polling for them could
        // time out with the answer at hand.
        if (!(ssl_ && SSL_has_pending(ssl_)) && !waitFor(POLLIN))
            fail(QStringLiteral("no hello answer within 20 s"));
        readAvailable(answer);
    }
    wire::HelloAnswer hello;
    QString error;
    if (!wire::fromCbor(QCborValue::fromCbor(answer.mid(wire::HeaderSize)).toMap(), &hello, &error))
        fail(QStringLiteral("hello: ") + error);
    dialect_ = hello.dialect;
}

StationLink::~StationLink() {
    // SSL_set_fd leaves the descriptor's ownership here, so SSL_free does not close it.
    if (ssl_)
        SSL_free(ssl_);
    if (socket_ >= 0)
        ::close(socket_);
}

bool StationLink::waitFor(short events) {
    pollfd fd{socket_, events, 0};
    // A hang-up or socket error also counts as ready, and the next read or write reports it. False
    // means a timeout or a failed poll.
    return ::poll(&fd, 1, WaitMs) > 0;
}

void StationLink::readAvailable(QByteArray &into) {
    for (;;) {
        char chunk[64 * 1024];
        if (ssl_) {
            const int got = SSL_read(ssl_, chunk, int(sizeof chunk));
            if (got > 0) {
                into.append(chunk, got);
                // What the socket holds beyond is announced by the poller:
                // asking now would cost a read that finds nothing.
                if (!SSL_has_pending(ssl_))
                    return;
                continue;
            }
            const int why = SSL_get_error(ssl_, got);
            if (why == SSL_ERROR_WANT_READ)
                return;
            // TLS may have to send something of its own before it can read on.
            if (why == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT))
                continue;
            fail(QStringLiteral("the server closed the TLS link or it failed"));
        }
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
        if (got > 0) {
            into.append(chunk, got);
            // A short read means the socket was drained, which saves a recv that would only give
            // EAGAIN. Exactly 65536 bytes may have more behind them, so that case goes round
            // again.
            if (size_t(got) < sizeof chunk)
                return;
        } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        } else {
            // A recv of 0, the server's orderly close, lands here too.
            fail(QStringLiteral("recv: the server closed the link or failed"));
        }
    }
}

void StationLink::sendWhole(const QByteArray &frame) {
    for (qsizetype sent = 0; sent < frame.size();) {
        if (ssl_) {
            // A write that would block is retried with the same bytes.
            const int n = SSL_write(ssl_, frame.constData() + sent, int(frame.size() - sent));
            if (n > 0) {
                sent += n;
                continue;
            }
            const int why = SSL_get_error(ssl_, n);
            if ((why == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)) ||
                (why == SSL_ERROR_WANT_READ && waitFor(POLLIN)))
                continue;
            fail(sslError("SSL_write"));
        }
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that ends the
        // process. A partial send is normal: if 60 of 100 bytes go out, the next round offers the
        // last 40.
        const ssize_t n =
            ::send(socket_, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n >= 0) {
            sent += n;
            continue;
        }
        if (errno != EAGAIN && errno != EINTR)
            fail(QStringLiteral("send: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        if (!waitFor(POLLOUT))
            fail(QStringLiteral("the server took no request within 20 s"));
    }
}
