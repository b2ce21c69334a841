#include "wire/blocking_client.h"

#include <QNetworkProxy>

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
    return int(deadline.remainingTime());
}

} // namespace

bool BlockingClient::connectTo(const QString &host, quint16 port, QDeadlineTimer deadline,
                               const QHostAddress &from) {
    socket_.abort();
    reader_ = FrameReader(maxFrame_);
    socket_.setProxy(QNetworkProxy::NoProxy);
    if (!from.isNull() && !socket_.bind(from))
        return failOnSocket(Connect);
    socket_.connectToHost(host, port);
    if (!socket_.waitForConnected(remainingMs(deadline)))
        return failOnSocket(Connect);
    return true;
}

bool BlockingClient::send(const QByteArray &bytes, QDeadlineTimer deadline) {
    if (socket_.write(bytes) < 0)
        return failOnSocket(Send);
    socket_.flush();
    while (socket_.bytesToWrite() > 0) {
        if (!socket_.waitForBytesWritten(remainingMs(deadline)))
            return failOnSocket(Send);
    }
    return true;
}

std::optional<QCborMap> BlockingClient::receive(QDeadlineTimer deadline) {
    for (;;) {
        reader_.append(socket_.readAll());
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
            if (socket_.error() == QAbstractSocket::RemoteHostClosedError)
                fail(ClientFailure::Kind::Closed, Recv, socket_.errorString());
            else
                failOnSocket(Recv);
            return std::nullopt;
        }
        // A false return with the link gone is handled above on the next turn,
        // after the last bytes are taken in.
        if (!socket_.waitForReadyRead(remainingMs(deadline)) && connected()) {
            failOnSocket(Recv);
            return std::nullopt;
        }
    }
}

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

template std::optional<HelloAnswer> BlockingClient::receiveAnswer<HelloAnswer>(QDeadlineTimer);
template std::optional<QueryResult> BlockingClient::receiveAnswer<QueryResult>(QDeadlineTimer);

bool BlockingClient::closedByServer(QDeadlineTimer deadline) {
    for (;;) {
        reader_.append(socket_.readAll());
        if (!connected())
            return true;
        // Without an event loop, a server that hung up shows only when the
        // socket is looked at.
        if (!socket_.waitForReadyRead(remainingMs(deadline)) || deadline.hasExpired()) {
            reader_.append(socket_.readAll());
            return !connected();
        }
    }
}

void BlockingClient::discardReceived() {
    socket_.readAll();
    reader_ = FrameReader(maxFrame_);
}

// A linger time of zero makes the close a reset.
void BlockingClient::hangUpWithReset() {
    const linger hard{1, 0};
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&hard), sizeof hard);
#else
    ::setsockopt(int(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
    socket_.abort();
}

bool BlockingClient::shutdownSending() {
#ifdef Q_OS_WIN
    return ::shutdown(SOCKET(socket_.socketDescriptor()), SD_SEND) == 0;
#else
    return ::shutdown(int(socket_.socketDescriptor()), SHUT_WR) == 0;
#endif
}

bool BlockingClient::fail(ClientFailure::Kind kind, const QString &call, const QString &text) {
    failure_ = ClientFailure{kind, socket_.error(), call, text};
    return false;
}

bool BlockingClient::failOnSocket(const QString &call) {
    return fail(ClientFailure::Kind::Socket, call, socket_.errorString());
}

} // namespace wire
