#pragma once
// One station's connection: reads frames, answers hello and ping itself and
// hands queries to the server, one at a time, answering in order.

#include "wire/frame.h"
#include "wire/messages.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <memory>

namespace apserver {

class Apserver;

// What a session shares with the task running its query, which may outlive
// the session.
struct QueryInFlight {
    enum : int { Running = 1, InputWaiting = 2 };
    // The task clears it once the answer is out; InputWaiting asks it to wake
    // the session then, as frames wait to be read.
    std::atomic<int> state{Running};
    // The worker writes the answer itself through this handle when it is
    // valid (nothing else was waiting to go out on the socket).
    qintptr directSocket = -1;
};

class Session : public QObject {
    Q_OBJECT
  public:
    Session(quint64 id, QTcpSocket *socket, Apserver *server, qint64 maxFrame, int frameTimeoutMs,
            const QString &dialect);

    quint64 id() const { return id_; }
    QString peer() const { return peer_; }
    // The answer (a whole frame or what the worker could not write of it) to
    // the query handed to the server; reading resumes after it.
    void finishQuery(const QByteArray &frame);
    // The worker wrote the whole answer: frames that came meanwhile are read.
    void resumeReading();

  signals:
    void closed(quint64 id);

  private:
    void readFrames();
    // Also asks a running query's task to wake the session when it ends.
    bool queryRunning();
    void handle(const QCborMap &message);
    void send(const QCborMap &message);
    // A broken stream: the error goes out, then the connection is closed.
    void fail(const QString &error);
    void refuse(const QString &provider, const wire::Cell &serial, const QString &error);

    quint64 id_;
    QTcpSocket *socket_;
    Apserver *server_;
    wire::FrameReader reader_;
    QString dialect_;
    QString peer_;
    // Runs while a message has begun but not yet fully arrived.
    QTimer partialFrameTimer_;
    bool helloDone_ = false;
    std::shared_ptr<QueryInFlight> inFlight_; // null when no query runs
    bool closing_ = false;
};

} // namespace apserver
