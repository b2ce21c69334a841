#pragma once
// A station reduced to the wire: frames written and read over a real socket,
// so tests see exactly what goes over TCP, and benchmarks load the server
// with no station code in the way.

#include "tests/support/fixture_texts.h"
#include "wire/blocking_client.h"

#include <QByteArray>
#include <QCborMap>
#include <QStringList>

class WireClient {
  public:
    WireClient() = default;
    // Connects to 127.0.0.1:port from the local address from (any 127.x.y.z
    // is this host; null: the system's choice); says nothing yet.
    explicit WireClient(quint16 port, const QHostAddress &from = {});
    bool connected() const { return link_.connected(); }

    void sendRaw(const QByteArray &bytes);
    void send(const QCborMap &message) { sendRaw(wire::encodeFrame(message)); }
    // The next message from the server; an empty map when none came in time
    // or the connection closed first.
    QCborMap receive(int timeoutMs = 20000);
    QCborMap request(const QCborMap &message) {
        send(message);
        return receive();
    }
    QCborMap hello(const QString &guid = fixture::ServerGuid,
                   const QString &name = fixture::ServerName) {
        return request(wire::toCbor(wire::HelloRequest{guid, name}));
    }
    QCborMap query(const QString &sql, const QList<wire::Cell> &params = {},
                   const QString &provider = fixture::ProviderName) {
        return request(wire::toCbor(wire::QueryRequest{provider, sql, params}));
    }
    // Ends the connection with a reset, as a station that crashed or lost its link.
    void hangUpWithReset() { link_.hangUpWithReset(); }
    // Ends the sending side only; the answers still come.
    bool shutdownSending() { return link_.shutdownSending(); }
    // True once the server has closed the connection.
    bool closedByServer(int timeoutMs = 10000) {
        return link_.closedByServer(QDeadlineTimer(timeoutMs));
    }

    // For load generation, where anything unexpected ends the run: these
    // throw std::runtime_error instead of answering empty.
    // Connects to 127.0.0.1:port and says hello; the answer's dialect is kept.
    void open(quint16 port);
    // From the next open() on, TLS as the station speaks it: the server's
    // certificate must chain to one of anchors and name 127.0.0.1.
    void useTls(const QList<QSslCertificate> &anchors) { link_.useTls(anchors); }
    QString dialect() const { return dialect_; }
    // One frame out, one message back; an error answer throws too.
    QCborMap roundTrip(const QByteArray &frame);
    // For a benchmark's station that reads the socket its own way.
    QTcpSocket &socket() { return link_.socket(); }

  private:
    [[noreturn]] void failed(const QString &what) const;

    wire::BlockingClient link_{1LL << 30};
    QString dialect_;
};

// Requests encoded once up front, so a round trip costs the client only its
// socket calls and the answer's decoding.
QByteArray pingFrame();
QByteArray lookupFrame(const QString &sql, const QString &serial);
// Rows in a result answer; throws std::runtime_error when it is none.
qsizetype resultRows(const QCborMap &answer);

bool isError(const QCborMap &answer);
// The whole answer in CBOR diagnostic notation, for failure messages.
QString describe(const QCborMap &answer);

// The rows of a result as "a|b|NULL" lines, for compact comparisons.
QStringList rowLines(const QCborMap &answer);
QStringList columnsOf(const QCborMap &answer);

// count stations at once, each saying hello and asking for sql: their
// answers in order (an empty map where none came within timeoutMs).
QList<QCborMap> answersOfMany(quint16 port, int count, const QString &sql, int timeoutMs);
