#pragma once
// A station's connection as bytes: reads frames off the socket, writes
// answers through one output queue, and tells the protocol what happened
// (a frame, a broken stream, the end). Only the thread that owns it touches
// the socket.
//
// Input is read ahead while the protocol takes no frames (a query runs) or
// the peer does not read its answers, up to a bound, so that a reset is
// noticed at once while a flood waits in TCP. Output is written at once
// when the socket takes it; only what is left waits for the socket to become
// writable. A peer that ended its sending side still gets every answer it is
// owed for the complete frames it sent.
//
// When the listener offers TLS, the first byte tells a TLS client hello
// (0x16, which no frame of a station starts with) from a plain frame; a TLS
// connection's bytes go through its TlsChannel both ways, and its handshake
// runs under the same partial-message deadline as a frame.

#include "apserver/tls/tls_channel.h"
#include "wire/frame.h"

#include <QCborMap>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <memory>

namespace apserver {

class FrameStream : public QObject {
    Q_OBJECT
  public:
    // Past this much unsent output no further frame is handed out (and so no
    // further request run) until the peer reads.
    static constexpr qint64 MaxQueuedBytes = 4 * 1024 * 1024;
    // A peer that ended its sending side gets this long to read what it is owed.
    static constexpr int DrainLimitMs = 60000;

    enum class State {
        Open,    // frames in, answers out
        Closing, // a broken stream: what is queued goes out, input is dropped
        Over,    // the connection ended
    };
    // Why a stream broke.
    enum class Fault { TooLarge, TooSlow, Malformed, PlainRefused };

    // Takes the connected socket and closes it in the end.
    FrameStream(qintptr socket, qint64 maxFrame, int frameTimeoutMs, TlsOffer tls,
                QObject *parent = nullptr);
    ~FrameStream() override;

    State state() const { return state_; }
    // The peer ended its sending side, or the server stops reading.
    bool inputEnded() const { return inputEnded_; }

    // Frames are handed out only while the protocol takes them.
    void takeFrames(bool take);
    void send(const QByteArray &frame);
    // A broken stream's last words: what is queued goes out, then the
    // connection ends (the peer gets 10 s to read it).
    void closeAfterSending();
    // Reads nothing more from now on: the frames already received are still
    // handed out, and the stream ends once they are answered.
    void endInput();

  signals:
    void frameArrived(const wire::Incoming &message);
    // Too large, malformed, too slow to arrive, or plain where TLS is
    // required: the protocol answers with the error and calls
    // closeAfterSending().
    void broken(const QString &error, apserver::FrameStream::Fault fault);
    // The connection is over; the stream may be deleted.
    void ended();

  private:
    void readAvailable();
    // Bytes off the socket: the first ones choose TLS or plain.
    void takeBytes(QByteArrayView bytes);
    void peerEnded();
    void queueBytes(const QByteArray &bytes);
    void writeQueued();
    void deliverFrames();
    void finish();
    bool readingWanted() const;

    qintptr socket_;
    wire::FrameReader reader_;
    TlsOffer tlsOffer_;
    std::unique_ptr<TlsChannel> tls_; // set once a TLS client hello came
    bool firstBytesTaken_ = false;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    // Runs while a message has begun but not yet fully arrived.
    QTimer partialFrameTimer_;
    QTimer endTimer_; // the drain limit, or the close's
    std::deque<QByteArray> queue_;
    qint64 queueOffset_ = 0; // written of the front frame
    qint64 queuedBytes_ = 0;
    State state_ = State::Open;
    bool inputEnded_ = false;
    bool taking_ = true; // the protocol takes frames
    // Frames are being handed out; Again: once more, for what a frame's
    // handler changed meanwhile.
    enum class Delivery { Idle, Delivering, Again } delivery_ = Delivery::Idle;
};

} // namespace apserver
