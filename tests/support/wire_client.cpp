#include "tests/support/wire_client.h"

#include "db/fail.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include <sys/socket.h>
#endif

WireClient::WireClient(quint16 port, const QHostAddress &from) {
    if (!from.isNull())
        socket_.bind(from);
    connectTo(port);
    socket_.waitForConnected(10000);
}

void WireClient::connectTo(quint16 port) {
    socket_.setProxy(QNetworkProxy::NoProxy);
    socket_.connectToHost(QHostAddress::LocalHost, port);
}

void WireClient::hangUpWithReset() {
#ifndef Q_OS_WIN
    const linger hard{1, 0};
    ::setsockopt(int(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
    socket_.abort();
}

void WireClient::sendRaw(const QByteArray &bytes) {
    socket_.write(bytes);
    socket_.flush();
}

QCborMap WireClient::receive(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QCborMap message;
        QString error;
        if (reader_.next(&message, &error) == wire::FrameReader::Status::Ready)
            return message;
        if (socket_.bytesAvailable() == 0 &&
            (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime()))))
            return {};
        reader_.append(socket_.readAll());
    }
}

bool WireClient::closedByServer(int timeoutMs) {
    if (socket_.state() == QAbstractSocket::UnconnectedState)
        return true;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        socket_.readAll();
        if (socket_.state() == QAbstractSocket::UnconnectedState)
            return true;
        if (!socket_.waitForReadyRead(int(deadline.remainingTime())) &&
            socket_.state() != QAbstractSocket::ConnectedState)
            return true;
    }
    return socket_.state() == QAbstractSocket::UnconnectedState;
}

void WireClient::open(quint16 port) {
    connectTo(port);
    if (!socket_.waitForConnected(10000))
        fail(QStringLiteral("connect: ") + socket_.errorString());
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    wire::HelloAnswer hello;
    QString error;
    const QCborMap answer = roundTrip(wire::encodeFrame(
        wire::toCbor(wire::HelloRequest{fixture::ServerGuid, fixture::ServerName})));
    if (!wire::fromCbor(answer, &hello, &error))
        fail(QStringLiteral("hello: ") + error);
    dialect_ = hello.dialect;
}

QCborMap WireClient::roundTrip(const QByteArray &frame) {
    if (socket_.write(frame) != frame.size() || !socket_.flush())
        fail(QStringLiteral("send: ") + socket_.errorString());
    for (;;) {
        QCborMap message;
        QString error;
        switch (reader_.next(&message, &error)) {
        case wire::FrameReader::Status::Ready:
            if (wire::messageType(message) == wire::type::Error)
                fail(QStringLiteral("error answer: ") + wire::errorText(message));
            return message;
        case wire::FrameReader::Status::NeedMore:
            break;
        default:
            fail(QStringLiteral("bad frame: ") + error);
        }
        if (!socket_.waitForReadyRead(60000))
            fail(QStringLiteral("recv: ") + socket_.errorString());
        reader_.append(socket_.readAll());
    }
}

QByteArray pingFrame() {
    return wire::encodeFrame(wire::pingRequest());
}

QByteArray lookupFrame(const QString &sql, const QString &serial) {
    return wire::encodeFrame(
        wire::toCbor(wire::QueryRequest{fixture::ProviderName, sql, {serial}}));
}

qsizetype resultRows(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error))
        fail(QStringLiteral("result: ") + error);
    return result.rows.size();
}

bool isError(const QCborMap &answer) {
    return wire::messageType(answer) == wire::type::Error;
}

QString describe(const QCborMap &answer) {
    return answer.toCborValue().toDiagnosticNotation();
}

QStringList rowLines(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error))
        return {QStringLiteral("not a result: ") + error + QLatin1Char(' ') +
                wire::errorText(answer)};
    QStringList lines;
    for (const wire::Row &row : result.rows) {
        QStringList cells;
        for (const wire::Cell &c : row)
            cells << (c ? QStringLiteral("'%1'").arg(*c) : QStringLiteral("NULL"));
        lines << cells.join(QLatin1Char('|'));
    }
    return lines;
}

QStringList columnsOf(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    wire::fromCbor(answer, &result, &error);
    return result.columns;
}

QList<QCborMap> answersOfMany(quint16 port, int count, const QString &sql, int timeoutMs) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<WireClient>(port));
        clients.back()->hello();
        clients.back()->send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, sql, {}}));
    }
    QList<QCborMap> answers;
    for (auto &client : clients)
        answers << client->receive(timeoutMs);
    return answers;
}
