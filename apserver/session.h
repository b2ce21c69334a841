#pragma once
// One station's connection: reads frames, answers hello and ping itself and
// hands queries to the dispatcher, one at a time, answering in order.

#include "apserver/request_dispatcher.h"
#include "wire/frame.h"
#include "wire/messages.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <memory>

namespace apserver {

class Session : public RequestOrigin {
    Q_OBJECT
  public:
    Session(QTcpSocket *socket, RequestDispatcher *dispatcher, qint64 maxFrame, int frameTimeoutMs,
            const QString &dialect, QObject *parent);
    ~Session() override;

    QString peer() const override { return peer_; }
    QString peerHost() const override { return host_; }
    void finishQuery(const QByteArray &unsent) override;
    void resumeReading() override;

  signals:
    // The station went; the session may be deleted.
    void closed();

  private:
    void readFrames();
    // True while a query runs, whose task is then asked to wake the session
    // when it ends; forgets a query that has ended.
    bool holdForRunningQuery();
    void handle(const QCborMap &message);
    void send(const QCborMap &message);
    // A broken stream: the error goes out, then the connection is closed.
    void fail(const QString &error);
    void refuse(const QString &provider, const wire::Cell &serial, const QString &error);

    // Qt closes its handle as soon as the peer ends its sending side, and
    // drops what it had not written. A peer may do that right after its last
    // request (shutdown(SHUT_WR)) and still wait for the answers: a second
    // handle is kept while answers are owed, and they go out through it.
    void write(const QByteArray &bytes);
    qint64 unsentBytes() const;
    void holdSocket();
    void releaseSocketIfIdle();
    void peerEnded();
    // Writes what the held handle takes of pending_; false when the peer is gone.
    bool writeHeld();
    // Ends the session: a query still running is cancelled.
    void finish();
    QTcpSocket *socket_;
    RequestDispatcher *dispatcher_;
    wire::FrameReader reader_;
    QString dialect_;
    QString peer_;
    QString host_;
    // Runs while a message has begun but not yet fully arrived.
    QTimer partialFrameTimer_;
    bool helloDone_ = false;
    std::shared_ptr<QueryInFlight> inFlight_; // null when no query runs
    bool closing_ = false;
    bool gone_ = false; // the station went: answers still coming are dropped

    qintptr held_ = -1;
    // Handed to Qt and not yet reported written, front first.
    std::deque<QByteArray> unconfirmed_;
    qint64 unconfirmedOffset_ = 0;
    bool draining_ = false; // Qt's handle is closed: output goes through held_
    QByteArray pending_;    // draining: not yet written
    std::unique_ptr<QSocketNotifier> writable_;
};

} // namespace apserver
