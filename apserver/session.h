#pragma once
// One station's connection: reads frames, answers hello and ping itself and
// hands queries to the dispatcher, one at a time, answering in order.

#include "apserver/request_dispatcher.h"
#include "wire/frame.h"
#include "wire/messages.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace apserver {

class Session : public RequestOrigin {
    Q_OBJECT
  public:
    Session(QTcpSocket *socket, RequestDispatcher *dispatcher, qint64 maxFrame, int frameTimeoutMs,
            const QString &dialect, QObject *parent);

    QString peer() const override { return peer_; }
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

    QTcpSocket *socket_;
    RequestDispatcher *dispatcher_;
    wire::FrameReader reader_;
    QString dialect_;
    QString peer_;
    // Runs while a message has begun but not yet fully arrived.
    QTimer partialFrameTimer_;
    bool helloDone_ = false;
    std::shared_ptr<QueryInFlight> inFlight_; // null when no query runs
    bool closing_ = false;
    bool gone_ = false; // the station went: answers still coming are dropped
};

} // namespace apserver
