/*
 * A client that sends one request and blocks until its answer is decoded. open() must come first:
 * it connects and says hello through roundTrip, the path later requests take as well. The free
 * functions build the frames to pass in and count the rows of what comes back. Each failure is
 * thrown as std::runtime_error.
 */
#include "bench/wire_client.h"

#include "wire/messages.h"
#include "wire/server_object_names.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

} // namespace

void WireClient::open(quint16 port) {
    // Keeps an application-wide proxy setting from applying to this loopback connection.
    socket_.setProxy(QNetworkProxy::NoProxy);
    socket_.connectToHost(QHostAddress::LocalHost, port);
    if (!socket_.waitForConnected(10000))
        fail(QStringLiteral("connect: ") + socket_.errorString());
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    wire::HelloAnswer hello;
    QString error;
    const QCborMap answer = roundTrip(wire::encodeFrame(
        wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName})));
    // An error answer has already thrown inside roundTrip, so this catches only a message that is
    // no valid hello.
    if (!wire::fromCbor(answer, &hello, &error))
        fail(QStringLiteral("hello: ") + error);
    dialect_ = hello.dialect;
}

QCborMap WireClient::roundTrip(const QByteArray &frame) {
    if (socket_.write(frame) != frame.size() || !socket_.flush())
        fail(QStringLiteral("send: ") + socket_.errorString());
    // The reader is asked before the socket, so a message completed by earlier bytes returns
    // without waiting. A part of a frame gives NeedMore and stays in reader_ until the rest is
    // appended.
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
    return wire::encodeFrame(wire::toCbor(wire::QueryRequest{wire::ProviderName, sql, {serial}}));
}

qsizetype resultRows(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    // Throwing keeps a malformed answer apart from 0, which means the query found no rows.
    if (!wire::fromCbor(answer, &result, &error))
        fail(QStringLiteral("result: ") + error);
    return result.rows.size();
}
