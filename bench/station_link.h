#pragma once
// A simulated station's link for the load generator, plain or TLS: a socket
// of its own and, for TLS, OpenSSL straight on it, so both are read and
// written with the same few calls.

#include <QByteArray>
#include <QString>

#include <memory>
#include <openssl/ssl.h>

// TLS 1.2 or later; the server's certificate must chain to the CA of
// caFile and name 127.0.0.1, as a station checks it.
std::shared_ptr<SSL_CTX> stationTlsContext(const QString &caFile);

// A station's link, plain (ssl null) or TLS, on a socket of its own.
class StationLink {
  public:
    // Connects to 127.0.0.1:port, makes the TLS link when context is given,
    // and says hello; the socket is non-blocking from then on.
    StationLink(quint16 port, const std::shared_ptr<SSL_CTX> &context);
    ~StationLink();
    StationLink(const StationLink &) = delete;
    StationLink &operator=(const StationLink &) = delete;

    int socket() const { return socket_; }
    QString dialect() const { return dialect_; }
    // Appends what has come: until the socket would block, or over TLS until
    // OpenSSL holds nothing more (the socket's poller tells of the rest);
    // throws when the server closed the link or it failed.
    void readAvailable(QByteArray &into);
    // The whole frame, waiting while the socket is full.
    void sendWhole(const QByteArray &frame);

  private:
    bool waitFor(short events);

    std::shared_ptr<SSL_CTX> context_;
    int socket_ = -1;
    SSL *ssl_ = nullptr;
    QString dialect_;
};
