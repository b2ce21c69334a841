#pragma once
// One connection's TLS, on the stream's own buffers: the frame stream hands
// it the bytes it read off the socket and sends the bytes it is given, so the
// socket, its limits and its timers stay the stream's. OpenSSL reads the
// received bytes where they lie and writes its records straight into the
// bytes to send. Handshakes in flight are counted across the process, so that
// a flood of them can be bounded.

#include "apserver/tls/tls_context.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>

struct ssl_st;

namespace apserver {

class TlsChannel {
  public:
    enum class Status {
        Open,   // go on
        Ended,  // the peer closed its side (close_notify)
        Broken, // a TLS error: *error says why
    };

    explicit TlsChannel(std::shared_ptr<TlsContext> context);
    ~TlsChannel();
    TlsChannel(const TlsChannel &) = delete;
    TlsChannel &operator=(const TlsChannel &) = delete;

    // Bytes off the socket: the plain text they carry goes to *plain, what
    // TLS answers (the handshake's messages, alerts) to *out, to be sent.
    Status receive(QByteArrayView bytes, QByteArray *plain, QByteArray *out, QString *error);
    // The bytes that carry plain to the peer; empty before the handshake is
    // done or after a failure.
    QByteArray seal(const QByteArray &plain);
    // The close_notify alert, once; empty when the link cannot take it.
    QByteArray closeNotify();

    bool established() const { return established_; }
    bool usable() const { return !failed_; }
    // A record has begun to arrive but is not whole.
    bool partialRecord() const;

    // Connections of this process in the handshake now.
    static int handshakesInFlight();

    // What OpenSSL reads and writes through the channel's BIO (whose
    // callbacks live outside the class).
    struct Io {
        QByteArrayView in; // received, not yet read
        QByteArray *out = nullptr;
    };

  private:
    void handshakeOver();

    std::shared_ptr<TlsContext> context_;
    ssl_st *ssl_ = nullptr;
    Io io_;
    bool established_ = false;
    bool failed_ = false;
    bool counted_ = false; // counted in handshakesInFlight()
};

} // namespace apserver
