#pragma once
// The one blocking client of the wire: the station's link, the health check
// and the tests' stations. Each call waits in place, without an event loop,
// until it is done or its deadline passes, so the station's window takes no
// key while a scan waits (the keys stay queued for it). Qt Network
// underneath, which all three use anyway; its TLS backend (OpenSSL on Linux,
// Schannel on Windows) for a TLS link.

#include "wire/frame.h"
#include "wire/messages.h"

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTcpSocket>
#include <memory>
#include <optional>

namespace wire {

// Why the last call of a client failed.
struct ClientFailure {
    enum class Kind {
        None,
        Socket,    // the system's socket error (a time-out is one: SocketTimeoutError)
        Closed,    // the server ended the link before the answer was whole
        BadFrame,  // bytes that are no frame of this wire: text says why
        BadAnswer, // a message, but not the answer asked for: text says why
        Refused,   // an error answer: text is the server's
        Tls,       // no TLS link to a server that proves to be the one asked for: text says why
    };
    Kind kind = Kind::None;
    QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
    QString call; // the socket call that failed: "connect", "send" or "recv"
    QString text; // in words, for a log or a test's failure message

    bool timedOut() const {
        return kind == Kind::Socket && socketError == QAbstractSocket::SocketTimeoutError;
    }
};

class BlockingClient {
  public:
    // maxFrame: the largest message taken from the server.
    explicit BlockingClient(qint64 maxFrame = DefaultMaxFrame);

    // From the next connectTo() on, TLS 1.2 or later and nothing else: the
    // server's certificate must chain to one of anchors (none: the system's
    // trust store) and name the host connected to (an IP address: in an IP
    // subject alternative name).
    void useTls(const QList<QSslCertificate> &anchors);
    // The server's certificate, on a TLS link.
    QSslCertificate peerCertificate() const;

    // Drops any link and connects to host:port, from the local address from
    // when one is given. No proxy: the server is on the plant network.
    bool connectTo(const QString &host, quint16 port, QDeadlineTimer deadline,
                   const QHostAddress &from = {});
    bool connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

    // Bytes as they are (frames, or a part of one), waiting until the
    // system has taken them all.
    bool send(const QByteArray &bytes, QDeadlineTimer deadline);
    // The next message, whole; bytes that follow it stay for the next call.
    std::optional<QCborMap> receive(QDeadlineTimer deadline);
    // One message out and the next one back, both within deadline.
    std::optional<QCborMap> request(const QCborMap &message, QDeadlineTimer deadline);
    // The next message read as Answer (HelloAnswer or QueryResult); an error
    // answer fails as Refused.
    template <typename Answer> std::optional<Answer> receiveAnswer(QDeadlineTimer deadline);

    // Tells whether the server has ended the link, waiting for that until
    // deadline (a passed deadline only looks). What it sent meanwhile stays
    // for receive().
    bool closedByServer(QDeadlineTimer deadline);
    // Drops what the server sent that no receive() has taken.
    void discardReceived();
    void abort() { socket_->abort(); }
    // Ends the link with a reset, as a station that crashed or lost its network.
    void hangUpWithReset();
    // Ends the sending side only (after send() returned): the server answers
    // what it has and closes.
    bool shutdownSending();

    // Of the last call that failed.
    const ClientFailure &failure() const { return failure_; }
    // For what only a test or a benchmark sets on the socket.
    QTcpSocket &socket() { return *socket_; }

  private:
    bool fail(ClientFailure::Kind kind, const QString &call, const QString &text);
    bool failOnSocket(const QString &call);
    bool failOnTls(const QString &host);

    qint64 maxFrame_;
    // A QSslSocket once useTls() was called: the plain link loads no TLS library.
    std::unique_ptr<QTcpSocket> socket_;
    bool tls_ = false;
    FrameReader reader_{maxFrame_};
    ClientFailure failure_;
};

extern template std::optional<HelloAnswer>
    BlockingClient::receiveAnswer<HelloAnswer>(QDeadlineTimer);
extern template std::optional<QueryResult>
    BlockingClient::receiveAnswer<QueryResult>(QDeadlineTimer);

} // namespace wire
