#include "apserver/tls/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace apserver {

namespace {

// The streams live on the event loop's thread only.
int inFlight = 0;

// Each record's header, IV and tag, with room to spare.
constexpr qsizetype RecordOverhead = 64;
constexpr qsizetype MaxRecordPlain = 16 * 1024;

// The first reason of the error queue, which is emptied.
QString firstOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("the connection failed");
    const char *reason = ERR_reason_error_string(code);
    return reason ? QString::fromLatin1(reason) : QStringLiteral("error %1").arg(code);
}

TlsChannel::Io *ioOf(BIO *bio) {
    return static_cast<TlsChannel::Io *>(BIO_get_data(bio));
}

int readIn(BIO *bio, char *data, int size) {
    TlsChannel::Io *io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    if (io->in.isEmpty()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const qsizetype taken = qMin(qsizetype(size), io->in.size());
    std::memcpy(data, io->in.data(), size_t(taken));
    io->in = io->in.sliced(taken);
    return int(taken);
}

int writeOut(BIO *bio, const char *data, int size) {
    TlsChannel::Io *io = ioOf(bio);
    BIO_clear_retry_flags(bio);
    // Only the channel's calls that send have somewhere to put records.
    if (!io->out)
        return -1;
    io->out->append(data, size);
    return size;
}

long control(BIO *bio, int command, long, void *) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return long(ioOf(bio)->in.size());
    default:
        return 0;
    }
}

int created(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Instead of a pair of memory BIOs, which copy every record in and out once
// more and grow buffers of their own.
BIO_METHOD *streamMethod() {
    static BIO_METHOD *const method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessel stream");
        BIO_meth_set_read(m, readIn);
        BIO_meth_set_write(m, writeOut);
        BIO_meth_set_ctrl(m, control);
        BIO_meth_set_create(m, created);
        return m;
    }();
    return method;
}

} // namespace

TlsChannel::TlsChannel(std::shared_ptr<TlsContext> context) : context_(std::move(context)) {
    ssl_ = SSL_new(context_->handle());
    BIO *bio = ssl_ ? BIO_new(streamMethod()) : nullptr;
    if (!bio) {
        failed_ = true;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl_, bio, bio);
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

TlsChannel::Status TlsChannel::receive(QByteArrayView bytes, QByteArray *plain, QByteArray *out,
                                       QString *error) {
    if (failed_) {
        *error = QStringLiteral("TLS: the connection failed");
        return Status::Broken;
    }
    // The handshake's answers, and the alert of a failure, go out all the same.
    io_ = {bytes, out};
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
            if (reason == SSL_ERROR_WANT_READ)
                break;
            failed_ = true;
            *error = QStringLiteral("TLS handshake failed: %1").arg(firstOpenSslError());
            status = Status::Broken;
            break;
        }
        // All read and no record begun: a read now would only say so.
        if (io_.in.isEmpty() && !SSL_has_pending(ssl_))
            break;
        char chunk[MaxRecordPlain];
        const int read = SSL_read(ssl_, chunk, sizeof chunk);
        if (read > 0) {
            plain->append(chunk, read);
            continue;
        }
        const int reason = SSL_get_error(ssl_, read);
        if (reason == SSL_ERROR_WANT_READ)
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
    io_ = {};
    return status;
}

QByteArray TlsChannel::seal(const QByteArray &plain) {
    if (!established_ || failed_ || plain.isEmpty())
        return {};
    QByteArray sealed;
    sealed.reserve(plain.size() + (plain.size() / MaxRecordPlain + 1) * RecordOverhead);
    io_.out = &sealed;
    // The output takes all at once: a write never waits.
    const bool written = SSL_write(ssl_, plain.constData(), int(plain.size())) > 0;
    io_ = {};
    if (!written) {
        failed_ = true;
        ERR_clear_error();
        return {};
    }
    return sealed;
}

QByteArray TlsChannel::closeNotify() {
    if (!established_ || failed_)
        return {};
    QByteArray alert;
    io_.out = &alert;
    SSL_shutdown(ssl_);
    ERR_clear_error();
    io_ = {};
    return alert;
}

bool TlsChannel::partialRecord() const {
    return ssl_ && SSL_has_pending(ssl_);
}

} // namespace apserver
