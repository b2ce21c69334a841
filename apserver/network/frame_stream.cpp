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
} // namespace

FrameStream::FrameStream(qintptr socket, qint64 maxFrame, int frameTimeoutMs, QObject *parent)
    : QObject(parent), socket_(socket), reader_(maxFrame) {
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
                reader_.append(QByteArray(chunk, read));
            continue;
        case SocketIo::WouldBlock:
            break;
        case SocketIo::Ended:
            inputEnded_ = true;
            // Closing: the peer is done; it still gets what is queued.
            if (state_ == State::Closing && queue_.empty())
                return finish();
            if (state_ == State::Open)
                endTimer_.start(DrainLimitMs);
            break;
        case SocketIo::Broken:
            return finish();
        }
        break;
    }
    readable_->setEnabled(readingWanted());
    deliverFrames();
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
    // while the server waits for them.
    if (reader_.buffered() == 0 || inputEnded_)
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
    if (state_ == State::Over || frame.isEmpty())
        return;
    queue_.push_back(frame);
    queuedBytes_ += frame.size();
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
    endTimer_.start(CloseLimitMs);
    if (inputEnded_) {
        // Nothing more can come: the end of our side is all the peer waits for.
        readable_->setEnabled(false);
    } else {
        // Read on and drop it until the peer closes: closing a socket with
        // unread input would reset the connection before the peer read the error.
        readable_->setEnabled(true);
    }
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
