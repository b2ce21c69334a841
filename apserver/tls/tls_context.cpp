#include "apserver/tls/tls_context.h"

#include <QFileInfo>
#include <openssl/err.h>
#include <openssl/ssl.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace apserver {

namespace {

// OpenSSL's reasons for the last failure, oldest first, and the queue emptied.
QString openSslErrors() {
    QStringList reasons;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reasons.append(QString::fromLatin1(text));
    }
    return reasons.isEmpty() ? QStringLiteral("no reason given")
                             : reasons.join(QStringLiteral("; "));
}

} // namespace

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

std::shared_ptr<TlsContext> TlsContext::load(const QString &certFile, const QString &keyFile,
                                             QString *error) {
    *error = keyFileExposure(keyFile);
    if (!error->isEmpty())
        return nullptr;
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *error = openSslErrors();
        return nullptr;
    }
    std::shared_ptr<TlsContext> result(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A connection keeps its read and write buffers: releasing them after
    // every record cost each lookup two large allocations. An idle station
    // holds only the pages of them it touched (some 27 KB a connection
    // against 18 KB).
    // A station connects once and stays: tickets and renegotiation would only
    // cost the server.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    const QByteArray cert = QFile::encodeName(certFile);
    const QByteArray key = QFile::encodeName(keyFile);
    if (SSL_CTX_use_certificate_chain_file(context, cert.constData()) != 1) {
        *error = QStringLiteral("Cannot use the certificate %1: %2").arg(certFile, openSslErrors());
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("Cannot use the key %1: %2").arg(keyFile, openSslErrors());
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        *error = QStringLiteral("The key %1 does not belong to the certificate %2")
                     .arg(keyFile, certFile);
        ERR_clear_error();
        return nullptr;
    }
    return result;
}

#ifdef Q_OS_WIN
// Windows has no mode bits: its access lists are the administrator's.
QString keyFileExposure(const QString &) {
    return {};
}
#else
QString keyFileExposure(const QString &keyFile) {
    struct stat status;
    if (::stat(QFile::encodeName(keyFile).constData(), &status) != 0)
        return {};
    const mode_t allowed = status.st_uid == 0 ? S_IRWXU | S_IRGRP : S_IRWXU;
    if ((status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO) & ~allowed) == 0)
        return {};
    return QStringLiteral("The key file %1 has mode %2: others than its owner may read it; "
                          "it must be 0600 (or 0640 when root owns it)")
        .arg(keyFile)
        .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'));
}
#endif

} // namespace apserver
