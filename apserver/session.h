#pragma once
// One station's connection: reads frames, answers hello and ping itself and
// hands queries to the server, one at a time, answering in order.

#include "wire/frame.h"
#include "wire/messages.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>

namespace apserver {

class Apserver;

class Session : public QObject {
    Q_OBJECT
  public:
    Session(quint64 id, QTcpSocket *socket, Apserver *server, qint64 maxFrame, int frameTimeoutMs,
            const QString &dialect);

    quint64 id() const { return id_; }
    QString peer() const { return peer_; }
    // The answer (a whole frame) to the query handed to the server; reading
    // resumes after it.
    void finishQuery(const QByteArray &frame);

  signals:
    void closed(quint64 id);

  private:
    void readFrames();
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
    bool busy_ = false;
    bool closing_ = false;
};

} // namespace apserver
