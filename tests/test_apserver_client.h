#pragma once
// A station reduced to the wire: frames written and read over a real socket,
// so the server tests see exactly what goes over TCP.

#include "wire/frame.h"
#include "wire/messages.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

class WireClient {
  public:
    // from: the local address to connect from (any 127.x.y.z is this host).
    explicit WireClient(quint16 port, const QHostAddress &from = {}) {
        if (!from.isNull())
            socket_.bind(from);
        socket_.connectToHost(QStringLiteral("127.0.0.1"), port);
        socket_.waitForConnected(10000);
    }
    bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket &socket() { return socket_; }

    void sendRaw(const QByteArray &bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    void send(const QCborMap &message) { sendRaw(wire::encodeFrame(message)); }

    // The next message from the server; an empty map when none came in time
    // or the connection closed first.
    QCborMap receive(int timeoutMs = 20000) {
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
    QCborMap request(const QCborMap &message) {
        send(message);
        return receive();
    }

    QCborMap hello(const QString &guid = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}"),
                   const QString &name = QStringLiteral("ZovekApserver.RMDB")) {
        return request(wire::toCbor(wire::HelloRequest{guid, name}));
    }
    QCborMap query(const QString &sql, const QList<wire::Cell> &params = {},
                   const QString &provider = QStringLiteral("DspQryTemp1")) {
        return request(wire::toCbor(wire::QueryRequest{provider, sql, params}));
    }

    // True once the server has closed the connection.
    bool closedByServer(int timeoutMs = 10000) {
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

  private:
    QTcpSocket socket_;
    wire::FrameReader reader_{1LL << 30};
};

// The rows of a result as "a|b|NULL" lines, for compact comparisons.
inline QStringList rowLines(const QCborMap &answer) {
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

inline QStringList columnsOf(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    wire::fromCbor(answer, &result, &error);
    return result.columns;
}
