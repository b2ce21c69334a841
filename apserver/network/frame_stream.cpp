#include "apserver/network/frame_stream.h"

#include "apserver/network/socket_handle.h"
#include "apserver/service/free_memory.h"

#include <QCoreApplication>

namespace apserver {

namespace {
// Read ahead of the protocol at most this much: a flooding peer is held back
// by TCP instead of filling the server's memory.
constexpr qint64 ReadAheadBytes = 256 * 1024;
constexpr qint64 ReadChunk = 64 * 1024;
// A peer that neither sends nor reads keeps a closing connection no longer.
constexpr int CloseLimitMs = 10000;
// Output frames at least this large give their memory back once written:
// rows, their text and the frame are freed by then.
constexpr qint64 LargeFrame = 256 * 1024;
// A TLS record of the handshake; a station's frame starts with the high byte
// of its length, which no frame under 352 MiB sets.
constexpr char TlsHandshakeRecord = 0x16;
} // namespace

FrameStream::FrameStream(qintptr socket, qint64 maxFrame, int frameTimeoutMs, TlsOffer tls,
                         QObject *parent)
    : QObject(parent), socket_(socket), reader_(maxFrame), tlsOffer_(std::move(tls)) {
    prepareSocket(socket_);
    readable_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &FrameStream::readAvailable);
    writable_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Write);
    writable_->setEnabled(false);
    connect(writable_.get(), &QSocketNotifier::activated, this, &FrameStream::writeQueued);
    partialFrameTimer_.setSingleShot(true);
    partialFrameTimer_.setInterval(frameTimeoutMs);
    connect(&partialFrameTimer_, &QTimer::timeout, this, [this, frameTimeoutMs] {
        emit broken(QStringLiteral("No complete message within %1 ms").arg(frameTimeoutMs),
                    Fault::TooSlow);
    });
    endTimer_.setSingleShot(true);
    connect(&endTimer_, &QTimer::timeout, this, &FrameStream::finish);
}

FrameStream::~FrameStream() {
    readable_.reset();
    writable_.reset();
    if (state_ != State::Over)
        closeSocket(socket_);
}

bool FrameStream::readingWanted() const {
    if (inputEnded_ || state_ == State::Over)
        return false;
    // Closing: read and dropped until the peer closes.
    if (state_ == State::Closing)
        return true;
    // While frames are taken, what is read is only a frame still arriving,
    // bounded by the frame limit.
    const bool consumed = taking_ && queuedBytes_ < MaxQueuedBytes;
    return consumed || reader_.buffered() < ReadAheadBytes;
}

void FrameStream::readAvailable() {
    char chunk[ReadChunk];
    while (readingWanted()) {
        qint64 read = 0;
        switch (receiveNow(socket_, chunk, sizeof chunk, &read)) {
        case SocketIo::Done:
            // Closing: what the peer still sends is dropped.
            if (state_ == State::Open)
                takeBytes(QByteArrayView(chunk, read));
            if (state_ == State::Over)
                return;
            continue;
        case SocketIo::WouldBlock:
            break;
        case SocketIo::Ended:
            peerEnded();
            if (state_ == State::Over)
                return;
            break;
        case SocketIo::Broken:
            return finish();
        }
        break;
    }
    readable_->setEnabled(readingWanted());
    deliverFrames();
}

void FrameStream::takeBytes(QByteArrayView bytes) {
    if (!firstBytesTaken_) {
        firstBytesTaken_ = true;
        if (tlsOffer_.context && bytes.startsWith(TlsHandshakeRecord)) {
            // A flood of handshakes would take the processor from the stations
            // already served: the newest go unanswered.
            if (TlsChannel::handshakesInFlight() >= tlsOffer_.maxHandshakes)
                return finish();
            tls_ = std::make_unique<TlsChannel>(tlsOffer_.context);
        } else if (tlsOffer_.required) {
            emit broken(QStringLiteral("This server takes TLS connections only: the station "
                                       "must be built or stamped with TLS"),
                        Fault::PlainRefused);
            return;
        }
    }
    if (!tls_)
        return reader_.append(bytes.toByteArray());
    QByteArray plain;
    QByteArray out;
    QString error;
    const TlsChannel::Status status = tls_->receive(bytes, &plain, &out, &error);
    reader_.append(plain);
    queueBytes(out);
    if (state_ != State::Open)
        return;
    if (status == TlsChannel::Status::Broken)
        emit broken(error, Fault::Malformed);
    else if (status == TlsChannel::Status::Ended)
        peerEnded();
}

void FrameStream::peerEnded() {
    inputEnded_ = true;
    // Closing: the peer is done; it still gets what is queued.
    if (state_ == State::Closing && queue_.empty())
        return finish();
    if (state_ == State::Open)
        endTimer_.start(DrainLimitMs);
}

void FrameStream::deliverFrames() {
    // A frame's handler may send, or take or stop taking frames: the loop
    // below picks that up instead of running again inside it.
    if (delivery_ != Delivery::Idle) {
        delivery_ = Delivery::Again;
        return;
    }
    bool waiting = false; // a partial frame, or none
    do {
        delivery_ = Delivery::Delivering;
        while (taking_ && state_ == State::Open && queuedBytes_ < MaxQueuedBytes) {
            wire::Incoming message;
            QString error;
            const auto status = reader_.next(&message, &error);
            if (status == wire::FrameReader::Status::NeedMore) {
                waiting = true;
                break;
            }
            partialFrameTimer_.stop();
            if (status == wire::FrameReader::Status::Ready) {
                emit frameArrived(message);
            } else {
                emit broken(error, status == wire::FrameReader::Status::TooLarge
                                       ? Fault::TooLarge
                                       : Fault::Malformed);
                break;
            }
        }
    } while (delivery_ == Delivery::Again && state_ != State::Over);
    delivery_ = Delivery::Idle;
    if (state_ != State::Open)
        return;
    // The clock runs from a message's first byte to its last, and only
    // while the server waits for them; a TLS handshake is such a message.
    const bool midMessage =
        reader_.buffered() > 0 || (tls_ && (!tls_->established() || tls_->partialRecord()));
    if (!midMessage || inputEnded_)
        partialFrameTimer_.stop();
    else if (waiting && !partialFrameTimer_.isActive() && partialFrameTimer_.interval() > 0)
        partialFrameTimer_.start();
    readable_->setEnabled(readingWanted());
    // Every complete request is answered; a partial one never will be.
    if (inputEnded_ && waiting && taking_ && queue_.empty())
        finish();
}

void FrameStream::takeFrames(bool take) {
    taking_ = take;
    if (take)
        deliverFrames();
}

void FrameStream::send(const QByteArray &frame) {
    // Before its handshake is done a TLS peer can read nothing of ours.
    queueBytes(tls_ ? tls_->seal(frame) : frame);
}

void FrameStream::queueBytes(const QByteArray &bytes) {
    if (state_ == State::Over || bytes.isEmpty())
        return;
    queue_.push_back(bytes);
    queuedBytes_ += bytes.size();
    if (queue_.size() == 1)
        writeQueued();
}

void FrameStream::writeQueued() {
    bool releaseMemory = false;
    while (!queue_.empty() && state_ != State::Over) {
        const QByteArray &front = queue_.front();
        qint64 sent = 0;
        const SocketIo io =
            sendNow(socket_, front.constData() + queueOffset_, front.size() - queueOffset_, &sent);
        queueOffset_ += sent;
        queuedBytes_ -= sent;
        if (io == SocketIo::Broken)
            return finish();
        if (io == SocketIo::WouldBlock)
            break;
        releaseMemory = releaseMemory || front.size() >= LargeFrame;
        queue_.pop_front();
        queueOffset_ = 0;
    }
    writable_->setEnabled(!queue_.empty());
    if (!queue_.empty())
        return;
    // Once the event that sent it is over: the rows the answer was made from
    // are freed only then, and a trim before it would leave them in the heap.
    if (releaseMemory)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { releaseFreeMemory(); }, Qt::QueuedConnection);
    if (state_ == State::Closing) {
        endSending(socket_);
        if (inputEnded_)
            finish();
        return;
    }
    // Room again after back-pressure; or the last answer a drained peer was owed.
    if (delivery_ == Delivery::Idle)
        deliverFrames();
}

void FrameStream::closeAfterSending() {
    if (state_ != State::Open)
        return;
    state_ = State::Closing;
    partialFrameTimer_.stop();
    QByteArray closeNotify;
    if (tls_ && tls_->established())
        closeNotify = tls_->closeNotify();
    else
        tls_.reset(); // no longer a handshake in flight
    endTimer_.start(CloseLimitMs);
    if (inputEnded_) {
        // Nothing more can come: the end of our side is all the peer waits for.
        readable_->setEnabled(false);
    } else {
        // Read on and drop it until the peer closes: closing a socket with
        // unread input would reset the connection before the peer read the error.
        readable_->setEnabled(true);
    }
    // Once it is out, writeQueued() ends our side.
    if (!closeNotify.isEmpty())
        return queueBytes(closeNotify);
    if (queue_.empty()) {
        endSending(socket_);
        if (inputEnded_)
            finish();
    }
}

void FrameStream::endInput() {
    if (state_ != State::Open || inputEnded_)
        return;
    readAvailable();
    if (state_ == State::Over || inputEnded_)
        return;
    inputEnded_ = true;
    readable_->setEnabled(false);
    deliverFrames();
}

void FrameStream::finish() {
    if (state_ == State::Over)
        return;
    state_ = State::Over;
    readable_->setEnabled(false);
    writable_->setEnabled(false);
    partialFrameTimer_.stop();
    endTimer_.stop();
    closeSocket(socket_);
    queue_.clear();
    emit ended();
}

} // namespace apserver
