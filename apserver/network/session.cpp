/*
 * Runs the protocol on one connection: frames from the stream go to handle(), which replies
 * directly or passes a query to the dispatcher, whose result comes back through answer(). An
 * accepted hello moves the state to Ready; query() moves it to Querying and holds back further
 * frames, and answer() undoes both. Errors take two paths: refuse() replies and keeps the
 * connection, fail() replies and closes it. When the stream ends, a running query is abandoned and
 * closed tells the owner.
 */
#include "apserver/network/session.h"

#include "apserver/network/server_object.h"
#include "apserver/requests/request_line.h"
#include "apserver/service/server_log.h"
#include "wire/messages.h"

namespace apserver {

Session::Session(qintptr socket, const QHostAddress &address, quint16 port,
                 RequestDispatcher *dispatcher, qint64 maxFrame, int frameTimeoutMs,
                 const TlsOffer &tls, const QString &dialect, QObject *parent)
    : RequestOrigin(parent), stream_(socket, maxFrame, frameTimeoutMs, tls),
      dispatcher_(dispatcher), dialect_(dialect), host_(address.toString()) {
    peer_ = QStringLiteral("%1:%2").arg(host_).arg(port);
    connect(&stream_, &FrameStream::frameArrived, this, &Session::handle);
    connect(&stream_, &FrameStream::broken, this,
            [this](const QString &error, FrameStream::Fault fault) {
                // Three faults are counted by cause; any other goes to fail() uncounted.
                if (fault == FrameStream::Fault::TooLarge)
                    dispatcher_->figures().refused(Refusal::Size);
                else if (fault == FrameStream::Fault::TooSlow)
                    dispatcher_->figures().refused(Refusal::Time);
                else if (fault == FrameStream::Fault::PlainRefused)
                    dispatcher_->figures().refused(Refusal::Policy);
                fail(error);
            });
    connect(&stream_, &FrameStream::ended, this, &Session::streamEnded);
}

Session::~Session() {
    // A session deleted before its stream ended may still have a query running.
    if (inFlight_)
        inFlight_->abandon();
}

void Session::handle(const wire::Incoming &incoming) {
    if (incoming.query)
        return query(*incoming.query);
    const QCborMap &message = incoming.map;
    const QString type = wire::messageType(message);
    QString error;
    if (type == wire::type::Ping) {
        send(wire::pongAnswer());
    } else if (type == wire::type::Hello) {
        wire::HelloRequest hello;
        if (!wire::fromCbor(message, &hello, &error))
            return fail(error);
        const QString refusal = refuseHello(hello);
        // A refused hello on a Ready session sets it back to Greeting, so queries are refused
        // until another hello succeeds.
        state_ = refusal.isEmpty() ? State::Ready : State::Greeting;
        send(refusal.isEmpty() ? wire::toCbor(wire::HelloAnswer{ServerObjectName, dialect_})
                               : wire::errorAnswer(refusal));
    } else if (type == wire::type::Query) {
        wire::QueryRequest request;
        if (!wire::fromCbor(message, &request, &error))
            return fail(error);
        query(request);
    } else {
        fail(type.isEmpty() ? QStringLiteral("Malformed message: no 'type' field")
                            : QStringLiteral("Unknown message type '%1'").arg(type.left(40)));
    }
}

void Session::query(const wire::QueryRequest &request) {
    // value(0) gives a default cell when there are no parameters; the cell is used just for the
    // log line of a refusal.
    const wire::Cell serial = request.params.value(0);
    if (state_ != State::Ready)
        return refuse(request.provider, serial,
                      QStringLiteral("No server object chosen: send a hello first"));
    const QString refusal = refuseProvider(request.provider);
    if (!refusal.isEmpty())
        return refuse(request.provider, serial, refusal);
    // Answers go out in order: the next frame waits for this answer.
    state_ = State::Querying;
    stream_.takeFrames(false);
    // answer() may be called before this returns, so the state must be Querying by now. It then
    // sets Ready, and the returned handle is dropped rather than kept for a finished query.
    auto inFlight = dispatcher_->dispatch(this, request);
    // Unless it was answered at once.
    if (state_ == State::Querying)
        inFlight_ = std::move(inFlight);
}

void Session::answer(const QByteArray &frame) {
    // A broken or ended connection takes no answer: a broken one's last
    // frame is its error.
    if (state_ != State::Querying || stream_.state() != FrameStream::State::Open)
        return;
    inFlight_.reset();
    state_ = State::Ready;
    stream_.send(frame);
    // Last, since a frame waiting in the stream may start the next query, which needs Ready and an
    // empty inFlight_.
    stream_.takeFrames(true);
}

void Session::stop() {
    stream_.endInput();
}

void Session::send(const QCborMap &message) {
    stream_.send(wire::encodeFrame(message));
}

void Session::refuse(const QString &provider, const wire::Cell &serial, const QString &error) {
    writeLogLine(requestLogLine({peer_, provider, serial, -1, 0, error}));
    send(wire::errorAnswer(error));
}

void Session::fail(const QString &error) {
    if (stream_.state() != FrameStream::State::Open)
        return;
    writeLogLine(QStringLiteral("%1 connection closed: %2").arg(peer_, error));
    // Sent before closeAfterSending(), so the station gets the reason ahead of the end.
    send(wire::errorAnswer(error));
    stream_.closeAfterSending();
}

void Session::streamEnded() {
    // A query still running is cancelled.
    if (inFlight_)
        std::exchange(inFlight_, nullptr)->abandon();
    // Last, as the listener then drops this session from its table and schedules its deletion.
    emit closed();
}

} // namespace apserver
