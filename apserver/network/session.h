#pragma once
// One station's connection as the protocol sees it: answers hello and ping
// itself and hands queries to the dispatcher, one at a time, answering in
// order. The bytes are the stream's business (frame_stream.h).

#include "apserver/network/frame_stream.h"
#include "apserver/requests/request_dispatcher.h"

#include <QHostAddress>
#include <memory>

namespace apserver {

class Session : public RequestOrigin {
    Q_OBJECT
  public:
    // The protocol's state; whether the connection is closing or over is
    // the stream's (FrameStream::State).
    enum class State {
        Greeting, // no server object chosen yet
        Ready,    // hello done: queries are served
        Querying, // a query runs; no further frame is read meanwhile
    };

    Session(qintptr socket, const QHostAddress &address, quint16 port,
            RequestDispatcher *dispatcher, qint64 maxFrame, int frameTimeoutMs,
            const QString &dialect, QObject *parent);
    ~Session() override;

    QString peer() const override { return peer_; }
    QString peerHost() const override { return host_; }
    void answer(const QByteArray &frame) override;
    // The server is stopping: the requests already received are answered,
    // then the connection ends.
    void stop();

  signals:
    // The station went; the session may be deleted.
    void closed();

  private:
    void handle(const wire::Incoming &message);
    void query(const wire::QueryRequest &request);
    void send(const QCborMap &message);
    // A broken stream: the error goes out, then the connection is closed.
    void fail(const QString &error);
    void refuse(const QString &provider, const wire::Cell &serial, const QString &error);
    void streamEnded();

    FrameStream stream_;
    RequestDispatcher *dispatcher_;
    QString dialect_;
    QString peer_;
    QString host_;
    State state_ = State::Greeting;
    std::shared_ptr<QueryInFlight> inFlight_; // set while Querying
};

} // namespace apserver
