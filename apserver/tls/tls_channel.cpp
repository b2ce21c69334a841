#include "apserver/tls/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace apserver {

namespace {

// The streams live on the event loop's thread only.
int inFlight = 0;

// The first reason of the error queue, which is emptied.
QString firstOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("the connection failed");
    const char *reason = ERR_reason_error_string(code);
    return reason ? QString::fromLatin1(reason) : QStringLiteral("error %1").arg(code);
}

} // namespace

TlsChannel::TlsChannel(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {
    ssl_ = SSL_new(context_->handle());
    if (!ssl_) {
        failed_ = true;
        ERR_clear_error();
        return;
    }
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    ++inFlight;
    counted_ = true;
}

TlsChannel::~TlsChannel() {
    handshakeOver();
    SSL_free(ssl_);
}

int TlsChannel::handshakesInFlight() {
    return inFlight;
}

void TlsChannel::handshakeOver() {
    if (counted_)
        --inFlight;
    counted_ = false;
}

QByteArray TlsChannel::takeOutput() {
    BIO *out = SSL_get_wbio(ssl_);
    QByteArray bytes(qsizetype(BIO_ctrl_pending(out)), Qt::Uninitialized);
    if (!bytes.isEmpty())
        BIO_read(out, bytes.data(), int(bytes.size()));
    return bytes;
}

TlsChannel::Status TlsChannel::receive(const QByteArray &bytes, QByteArray *plain, QByteArray *out,
                                       QString *error) {
    if (failed_) {
        *error = QStringLiteral("TLS: the connection failed");
        return Status::Broken;
    }
    BIO_write(SSL_get_rbio(ssl_), bytes.constData(), int(bytes.size()));
    Status status = Status::Open;
    for (;;) {
        if (!established_) {
            const int done = SSL_do_handshake(ssl_);
            if (done == 1) {
                established_ = true;
                handshakeOver();
                continue;
            }
            const int reason = SSL_get_error(ssl_, done);
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
                break;
            failed_ = true;
            *error = QStringLiteral("TLS handshake failed: %1").arg(firstOpenSslError());
            status = Status::Broken;
            break;
        }
        char chunk[16 * 1024];
        const int read = SSL_read(ssl_, chunk, sizeof chunk);
        if (read > 0) {
            plain->append(chunk, read);
            continue;
        }
        const int reason = SSL_get_error(ssl_, read);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            break;
        if (reason == SSL_ERROR_ZERO_RETURN) {
            status = Status::Ended;
            break;
        }
        failed_ = true;
        *error = QStringLiteral("TLS failed: %1").arg(firstOpenSslError());
        status = Status::Broken;
        break;
    }
    // The handshake's answers, and the alert of a failure, go out all the same.
    out->append(takeOutput());
    return status;
}

QByteArray TlsChannel::seal(const QByteArray &plain) {
    if (!established_ || failed_ || plain.isEmpty())
        return {};
    // Memory buffers take all at once: a write never waits.
    if (SSL_write(ssl_, plain.constData(), int(plain.size())) <= 0) {
        failed_ = true;
        ERR_clear_error();
        return {};
    }
    return takeOutput();
}

QByteArray TlsChannel::closeNotify() {
    if (!established_ || failed_)
        return {};
    SSL_shutdown(ssl_);
    ERR_clear_error();
    return takeOutput();
}

bool TlsChannel::partialRecord() const {
    return ssl_ && SSL_has_pending(ssl_);
}

} // namespace apserver
