/*
 * Exchanges framed CBOR messages over one TCP or TLS socket, blocking in Qt's waitFor calls.
 * Received bytes are collected in reader_, from which receive() takes whole messages and
 * receiveAnswer() makes typed answers. When connecting, sending or receiving fails, fail() records
 * the reason in failure_ and the caller gets false or an empty optional; a later success does not
 * clear that record. useTls() swaps the socket object, so it belongs before connectTo().
 */
#include "wire/blocking_client.h"

#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace wire {

namespace {

const QString Connect = QStringLiteral("connect");
const QString Send = QStringLiteral("send");
const QString Recv = QStringLiteral("recv");

// What is left of deadline, as Qt's waits take it (-1: no limit).
int remainingMs(const QDeadlineTimer &deadline) {
    // An expired deadline gives 0, which makes the wait return without blocking.
    return int(deadline.remainingTime());
}

bool anyOf(const QList<QSslError> &errors, std::initializer_list<QSslError::SslError> kinds) {
    for (const QSslError &error : errors)
        if (std::find(kinds.begin(), kinds.end(), error.error()) != kinds.end())
            return true;
    return false;
}

// Why the certificate is refused, the cause a technician acts on first: a
// certificate from no trusted CA says nothing of its dates or names.
QString certificateRefusal(const QList<QSslError> &errors, const QString &host) {
    const QSslCertificate certificate =
        errors.isEmpty() ? QSslCertificate() : errors.first().certificate();
    if (anyOf(errors, {QSslError::UnableToGetIssuerCertificate,
                       QSslError::UnableToGetLocalIssuerCertificate,
                       QSslError::UnableToVerifyFirstCertificate, QSslError::SelfSignedCertificate,
                       QSslError::SelfSignedCertificateInChain, QSslError::CertificateUntrusted,
                       QSslError::CertificateRejected, QSslError::InvalidCaCertificate,
                       QSslError::CertificateSignatureFailed}))
        return QStringLiteral("TLS: the server's certificate is untrusted: no trusted CA of "
                              "this station signed it (%1)")
            .arg(errors.first().errorString());
    // Reached only when no trust error is in the list. A certificate that is both expired and
    // wrongly named is reported as expired.
    if (anyOf(errors, {QSslError::CertificateExpired}))
        return QStringLiteral("TLS: the server's certificate expired on %1")
            .arg(certificate.expiryDate().toUTC().toString(Qt::ISODate));
    if (anyOf(errors, {QSslError::CertificateNotYetValid}))
        return QStringLiteral("TLS: the server's certificate is not valid before %1")
            .arg(certificate.effectiveDate().toUTC().toString(Qt::ISODate));
    if (anyOf(errors, {QSslError::HostNameMismatch}))
        return QStringLiteral("TLS: the server's certificate has the wrong name: it does not "
                              "name %1")
            .arg(host);
    // Takes the kinds not tested above; the check for an empty list keeps first() from being
    // called on one.
    return QStringLiteral("TLS: the server's certificate is refused (%1)")
        .arg(errors.isEmpty() ? QStringLiteral("no reason given") : errors.first().errorString());
}

} // namespace

BlockingClient::BlockingClient(qint64 maxFrame)
    : maxFrame_(maxFrame), socket_(std::make_unique<QTcpSocket>()) {}

// Replacing the socket destroys the old one along with its link and any option set on it. tls_
// changes together with the socket because the casts to QSslSocket elsewhere rely on it.
void BlockingClient::useTls(const QList<QSslCertificate> &anchors) {
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Set anchors are the only ones: the system's store is not even looked at.
    if (!anchors.isEmpty())
        configuration.setCaCertificates(anchors);
    socket->setSslConfiguration(configuration);
    socket_ = std::move(socket);
    tls_ = true;
}

QSslCertificate BlockingClient::peerCertificate() const {
    return tls_ ? static_cast<QSslSocket *>(socket_.get())->peerCertificate() : QSslCertificate();
}

bool BlockingClient::connectTo(const QString &host, quint16 port, QDeadlineTimer deadline,
                               const QHostAddress &from) {
    // Returns the socket to the unconnected state at once, dropping unsent bytes, so that the bind
    // and connect below can start afresh.
    socket_->abort();
    // A partial frame from the previous link must not become the start of the first message on
    // this one.
    reader_ = FrameReader(maxFrame_);
    socket_->setProxy(QNetworkProxy::NoProxy);
    if (!from.isNull() && !socket_->bind(from))
        return failOnSocket(Connect);
    if (!tls_) {
        socket_->connectToHost(host, port);
        if (!socket_->waitForConnected(remainingMs(deadline)))
            return failOnSocket(Connect);
        return true;
    }
    // Never plain: the link is used only once the server proved who it is.
    auto *socket = static_cast<QSslSocket *>(socket_.get());
    // The second host is the name the certificate is checked against.
    socket->connectToHostEncrypted(host, port, host);
    // This wait covers the TCP connect as well as the handshake, so failOnTls() also sees plain
    // connection errors such as a refused port.
    if (!socket->waitForEncrypted(remainingMs(deadline)))
        return failOnTls(host);
    return true;
}

bool BlockingClient::send(const QByteArray &bytes, QDeadlineTimer deadline) {
    // write() only queues the bytes in Qt's buffer; the loop below waits until that buffer is
    // empty. Success does not mean that the server has read them.
    if (socket_->write(bytes) < 0)
        return failOnSocket(Send);
    socket_->flush();
    while (socket_->bytesToWrite() > 0) {
        // The remaining time is worked out anew for each wait, so several partial writes share one
        // deadline instead of each getting the full time.
        if (!socket_->waitForBytesWritten(remainingMs(deadline)))
            return failOnSocket(Send);
    }
    return true;
}

// Each turn drains the socket, asks the reader for a message, and only then looks at the link and
// waits. A message that is already buffered is therefore returned even after the deadline, and one
// that arrived just before the server closed is delivered before the close is reported.
std::optional<QCborMap> BlockingClient::receive(QDeadlineTimer deadline) {
    for (;;) {
        reader_.append(socket_->readAll());
        QCborMap message;
        QString error;
        switch (reader_.next(&message, &error)) {
        case FrameReader::Status::Ready:
            return message;
        case FrameReader::Status::NeedMore:
            break;
        case FrameReader::Status::TooLarge:
        case FrameReader::Status::Malformed:
            fail(ClientFailure::Kind::BadFrame, Recv, error);
            return std::nullopt;
        }
        if (!connected()) {
            // Only an incomplete message gets here. An orderly close by the server is reported as
            // Closed, any other loss of the link as a socket error.
            if (socket_->error() == QAbstractSocket::RemoteHostClosedError)
                fail(ClientFailure::Kind::Closed, Recv, socket_->errorString());
            else
                failOnSocket(Recv);
            return std::nullopt;
        }
        // A false return with the link gone is handled above on the next turn,
        // after the last bytes are taken in.
        if (!socket_->waitForReadyRead(remainingMs(deadline)) && connected()) {
            // The link is still up but brought nothing, as when the deadline passes. Bytes of an
            // unfinished frame stay in reader_, so a later receive() can complete it.
            failOnSocket(Recv);
            return std::nullopt;
        }
    }
}

// The deadline is a point in time, so time spent sending shortens the wait for the answer. Answers
// are not matched to requests: the next message in order is returned.
std::optional<QCborMap> BlockingClient::request(const QCborMap &message, QDeadlineTimer deadline) {
    if (!send(encodeFrame(message), deadline))
        return std::nullopt;
    return receive(deadline);
}

template <typename Answer>
std::optional<Answer> BlockingClient::receiveAnswer(QDeadlineTimer deadline) {
    const std::optional<QCborMap> message = receive(deadline);
    if (!message)
        return std::nullopt;
    // Tested before fromCbor(), so that a server's refusal is reported as Refused with its own
    // text and not as a BadAnswer.
    if (messageType(*message) == type::Error) {
        fail(ClientFailure::Kind::Refused, Recv, errorText(*message));
        return std::nullopt;
    }
    Answer answer;
    QString error;
    if (!fromCbor(*message, &answer, &error)) {
        fail(ClientFailure::Kind::BadAnswer, Recv, error);
        return std::nullopt;
    }
    return answer;
}

// The template's body is in this file only, so another Answer type needs its own instantiation
// here to link.
template std::optional<HelloAnswer> BlockingClient::receiveAnswer<HelloAnswer>(QDeadlineTimer);
template std::optional<QueryResult> BlockingClient::receiveAnswer<QueryResult>(QDeadlineTimer);

bool BlockingClient::closedByServer(QDeadlineTimer deadline) {
    for (;;) {
        // Draining into reader_ keeps these bytes for receive().
        reader_.append(socket_->readAll());
        if (!connected())
            return true;
        // Without an event loop, a server that hung up shows only when the
        // socket is looked at.
        if (!socket_->waitForReadyRead(remainingMs(deadline)) || deadline.hasExpired()) {
            // Data and the close may both have arrived during the last wait, so the bytes are
            // taken in before the link's state decides the result. A false result records no
            // failure.
            reader_.append(socket_->readAll());
            return !connected();
        }
    }
}

// Unread bytes can sit in two places, the socket's buffer and reader_, and both are emptied. Bytes
// still on their way are not affected.
void BlockingClient::discardReceived() {
    socket_->readAll();
    reader_ = FrameReader(maxFrame_);
}

// A linger time of zero makes the close a reset.
void BlockingClient::hangUpWithReset() {
    // Linger on, with zero seconds. It must be set while the descriptor is still open, hence
    // before abort().
    const linger hard{1, 0};
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&hard), sizeof hard);
#else
    ::setsockopt(int(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
    socket_->abort();
}

// Works on the system's socket directly, so Qt still regards the link as connected and receive()
// can read the remaining answers.
bool BlockingClient::shutdownSending() {
#ifdef Q_OS_WIN
    return ::shutdown(SOCKET(socket_->socketDescriptor()), SD_SEND) == 0;
#else
    return ::shutdown(int(socket_->socketDescriptor()), SHUT_WR) == 0;
#endif
}

// Returns false so that callers can report and return in one statement. The socket's error is
// copied at this moment; for BadFrame, BadAnswer and Refused it does not describe the failure,
// which is in text.
bool BlockingClient::fail(ClientFailure::Kind kind, const QString &call, const QString &text) {
    failure_ = ClientFailure{kind, socket_->error(), call, text};
    return false;
}

bool BlockingClient::failOnTls(const QString &host) {
    auto *socket = static_cast<QSslSocket *>(socket_.get());
    // Certificate errors come first because a refused certificate also sets
    // SslHandshakeFailedError, which the next test would report as a server that speaks no TLS.
    const QList<QSslError> errors = socket->sslHandshakeErrors();
    if (!errors.isEmpty())
        return fail(ClientFailure::Kind::Tls, Connect, certificateRefusal(errors, host));
    // Bytes that are no TLS: a plain Tessel server answers a client hello
    // with an error frame.
    if (socket->error() == QAbstractSocket::SslHandshakeFailedError)
        return fail(ClientFailure::Kind::Tls, Connect,
                    QStringLiteral("TLS: the server at %1 does not speak TLS (%2)")
                        .arg(host, socket->errorString()));
    if (socket->error() == QAbstractSocket::RemoteHostClosedError)
        return fail(
            ClientFailure::Kind::Tls, Connect,
            QStringLiteral("TLS: the server at %1 closed the link during the handshake").arg(host));
    // What remains, such as a time-out or a refused connection, keeps the kind Socket, on which
    // timedOut() depends.
    return failOnSocket(Connect);
}

bool BlockingClient::failOnSocket(const QString &call) {
    return fail(ClientFailure::Kind::Socket, call, socket_->errorString());
}

} // namespace wire
