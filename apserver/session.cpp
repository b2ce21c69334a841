/*
 * Serves one connection, driven by the socket's signals. Bytes enter through readFrames, which
 * cuts them into messages for handle; ping and hello are answered on the spot, while a query goes
 * to the dispatcher and holds up further frames until it ends. Answers leave through write, which
 * keeps a copy until Qt reports the bytes written. If the peer ends its side while answers are
 * owed, peerEnded rebuilds the unwritten rest from those copies and sends it through a duplicate
 * handle. The closed signal is emitted once, from finish.
 */
#include "apserver/session.h"

#include "apserver/request_log.h"
#include "apserver/server_object.h"
#include "apserver/socket_handle.h"

namespace apserver {

namespace {
// A threshold for taking new requests, not a cap on an answer: one large answer may go past it,
// and reading resumes once the backlog falls below it.
constexpr qint64 MaxUnsentBytes = 4 * 1024 * 1024;
// A peer that ended its sending side gets this long to read what it is owed.
constexpr int DrainLimitMs = 60000;
} // namespace

Session::Session(QTcpSocket *socket, RequestDispatcher *dispatcher, qint64 maxFrame,
                 int frameTimeoutMs, const QString &dialect, QObject *parent)
    : RequestOrigin(parent), socket_(socket), dispatcher_(dispatcher), reader_(maxFrame),
      dialect_(dialect) {
    // The session owns the socket from here on, so both are deleted together.
    socket_->setParent(this);
    host_ = socket_->peerAddress().toString();
    peer_ = QStringLiteral("%1:%2").arg(host_).arg(socket_->peerPort());
    // While a query runs nothing more is read, so a flooding station is held
    // back by TCP instead of filling the server's memory.
    socket_->setReadBufferSize(256 * 1024);
    connect(socket_, &QTcpSocket::readyRead, this, &Session::readFrames);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        // Qt reports byte counts, not chunks, so a partly written front chunk is carried as an
        // offset. With chunks of 100 and 50 bytes, a report of 120 drops the first and leaves
        // offset 20; a further 30 makes 50 and drops the second.
        written += unconfirmedOffset_;
        while (!unconfirmed_.empty() && written >= unconfirmed_.front().size()) {
            written -= unconfirmed_.front().size();
            unconfirmed_.pop_front();
        }
        unconfirmedOffset_ = written;
        releaseSocketIfIdle();
        if (socket_->bytesToWrite() < MaxUnsentBytes)
            readFrames();
    });
    connect(socket_, &QTcpSocket::disconnected, this, &Session::peerEnded);
    partialFrameTimer_.setSingleShot(true);
    partialFrameTimer_.setInterval(frameTimeoutMs);
    if (frameTimeoutMs > 0) {
        connect(&partialFrameTimer_, &QTimer::timeout, this, [this, frameTimeoutMs] {
            fail(QStringLiteral("No complete message within %1 ms").arg(frameTimeoutMs));
        });
    }
}

Session::~Session() {
    if (held_ >= 0)
        closeDuplicate(held_);
}

void Session::readFrames() {
    if (closing_) {
        // Input after a failure is thrown away, since the stream can no longer be trusted to start
        // at a frame.
        socket_->readAll();
        return;
    }
    // Nor while answers pile up unread: a station that only sends would
    // otherwise fill the server's memory with its answers.
    if (holdForRunningQuery() || unsentBytes() >= MaxUnsentBytes)
        return;
    reader_.append(socket_->readAll());
    // Checked again after each message, because handling one may start a query, close the
    // connection, end the session or fill the output.
    while (!inFlight_ && !closing_ && !gone_ && unsentBytes() < MaxUnsentBytes) {
        QCborMap message;
        QString error;
        switch (reader_.next(&message, &error)) {
        case wire::FrameReader::Status::NeedMore:
            // The clock runs from a message's first byte to its last, and
            // only while the server waits for them.
            if (draining_) {
                // Every complete request is answered; a partial one never will be.
                if (pending_.isEmpty())
                    finish();
                return;
            }
            // A running timer is not restarted by later bytes, so a message trickling in slowly
            // still has to be whole within the one interval.
            if (reader_.buffered() == 0)
                partialFrameTimer_.stop();
            else if (!partialFrameTimer_.isActive() && partialFrameTimer_.interval() > 0)
                partialFrameTimer_.start();
            // Also covers a query that left nothing to write here: no bytesWritten signal would
            // follow to release the handle.
            releaseSocketIfIdle();
            return;
        case wire::FrameReader::Status::TooLarge:
        case wire::FrameReader::Status::Malformed:
            fail(error);
            return;
        case wire::FrameReader::Status::Ready:
            partialFrameTimer_.stop();
            handle(message);
            break;
        }
    }
    // A station that sent ahead: its next frame is read when the query ends.
    if (inFlight_ && reader_.buffered() > 0)
        holdForRunningQuery();
}

bool Session::holdForRunningQuery() {
    if (!inFlight_)
        return false;
    // False means the query has already ended, so it is forgotten and the caller may read on.
    if (inFlight_->wakeWhenAnswered())
        return true;
    inFlight_.reset();
    return false;
}

void Session::handle(const QCborMap &message) {
    const QString type = wire::messageType(message);
    QString error;
    if (type == wire::type::Ping) {
        send(wire::pongAnswer());
    } else if (type == wire::type::Hello) {
        wire::HelloRequest hello;
        if (!wire::fromCbor(message, &hello, &error))
            return fail(error);
        const QString refusal = refuseHello(hello);
        // A refused hello leaves the connection open for another try, but also cancels one
        // accepted earlier.
        helloDone_ = refusal.isEmpty();
        send(helloDone_ ? wire::toCbor(wire::HelloAnswer{ServerObjectName, dialect_})
                        : wire::errorAnswer(refusal));
    } else if (type == wire::type::Query) {
        wire::QueryRequest request;
        if (!wire::fromCbor(message, &request, &error))
            return fail(error);
        const wire::Cell serial = request.params.value(0);
        if (!helloDone_)
            return refuse(request.provider, serial,
                          QStringLiteral("No server object chosen: send a hello first"));
        const QString refusal = refuseProvider(request.provider);
        if (!refusal.isEmpty())
            return refuse(request.provider, serial, refusal);
        // Answers go out in order: the worker writes only onto an empty queue.
        holdSocket();
        // The worker gets a duplicate of its own only when Qt has nothing queued; otherwise its
        // answer could overtake earlier bytes. While draining it gets -1, as output then has to go
        // through pending_.
        const qintptr direct =
            !draining_ && held_ >= 0 && socket_->bytesToWrite() == 0 ? duplicateSocket(held_) : -1;
        inFlight_ = dispatcher_->dispatch(this, request, direct);
    } else {
        fail(type.isEmpty() ? QStringLiteral("Malformed message: no 'type' field")
                            : QStringLiteral("Unknown message type '%1'").arg(type.left(40)));
    }
}

void Session::finishQuery(const QByteArray &unsent) {
    if (gone_)
        return;
    // Cleared first, or readFrames below would still see a running query and might not go on.
    inFlight_.reset();
    write(unsent);
    // Frames that came while the query ran, buffered or still in the socket.
    readFrames();
}

void Session::resumeReading() {
    if (!gone_)
        readFrames();
}

void Session::send(const QCborMap &message) {
    write(wire::encodeFrame(message));
}

void Session::write(const QByteArray &bytes) {
    if (bytes.isEmpty())
        return;
    if (draining_) {
        pending_ += bytes;
        writeHeld();
        return;
    }
    // The duplicate must be taken before Qt closes its descriptor, as none can be made afterwards.
    holdSocket();
    unconfirmed_.push_back(bytes);
    socket_->write(bytes);
}

qint64 Session::unsentBytes() const {
    return draining_ ? pending_.size() : socket_->bytesToWrite();
}

void Session::holdSocket() {
    if (held_ < 0 && !draining_ && socket_->socketDescriptor() >= 0)
        held_ = duplicateSocket(socket_->socketDescriptor());
}

void Session::releaseSocketIfIdle() {
    // Kept while a query runs even if nothing is unwritten, because its answer is still owed.
    if (held_ >= 0 && !draining_ && !inFlight_ && unconfirmed_.empty()) {
        closeDuplicate(held_);
        held_ = -1;
    }
}

void Session::peerEnded() {
    // No held handle means nothing is owed, so the session can end without draining.
    if (closing_ || gone_ || held_ < 0 || peerReset(held_))
        return finish();
    draining_ = true;
    partialFrameTimer_.stop();
    for (const QByteArray &bytes : unconfirmed_)
        pending_ += bytes;
    // The front chunk may be partly written already: chunks of 100 and 50 bytes with offset 20
    // leave 130 to send, and the peer sees no byte twice.
    pending_.remove(0, unconfirmedOffset_);
    unconfirmed_.clear();
    unconfirmedOffset_ = 0;
    // Limits the drain as a whole; progress does not extend it.
    QTimer::singleShot(DrainLimitMs, this, &Session::finish);
    if (writeHeld())
        readFrames();
}

bool Session::writeHeld() {
    // May take only part of the bytes; the rest stays in pending_ until the handle is writable
    // again.
    const qint64 sent = sendWithoutWaiting(held_, pending_.constData(), pending_.size());
    if (sent < 0) {
        finish();
        return false;
    }
    pending_.remove(0, sent);
    // With nothing to send the notifier is switched off, since a writable socket would keep waking
    // the event loop.
    if (pending_.isEmpty()) {
        if (writable_)
            writable_->setEnabled(false);
        return true;
    }
    if (!writable_) {
        writable_ = std::make_unique<QSocketNotifier>(held_, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, [this] {
            if (writeHeld())
                readFrames();
        });
    }
    writable_->setEnabled(true);
    return true;
}

void Session::finish() {
    if (gone_)
        return;
    // Makes later calls, such as the drain timer's, do nothing, so the signal goes out once.
    gone_ = true;
    if (inFlight_)
        inFlight_->abandon();
    writable_.reset();
    if (held_ >= 0) {
        closeDuplicate(held_);
        held_ = -1;
    }
    emit closed();
}

// Unlike fail, this keeps the connection open: the frame was sound and only the request is turned
// down.
void Session::refuse(const QString &provider, const wire::Cell &serial, const QString &error) {
    writeLogLine(requestLogLine({peer_, provider, serial, -1, 0, error}));
    send(wire::errorAnswer(error));
}

void Session::fail(const QString &error) {
    writeLogLine(QStringLiteral("%1 connection closed: %2").arg(peer_, error));
    send(wire::errorAnswer(error));
    // Set after the error is queued; from now on input is discarded and a disconnect goes straight
    // to finish.
    closing_ = true;
    partialFrameTimer_.stop();
    // Qt writes out what is queued, including the error, before it closes.
    socket_->disconnectFromHost();
    // A peer that does not read either would keep the connection half-closed.
    QTimer::singleShot(10000, socket_, &QTcpSocket::abort);
}

} // namespace apserver
