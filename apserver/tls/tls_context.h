#pragma once
// The server's certificate chain and key as OpenSSL holds them: TLS 1.2 and
// 1.3 only, the library's default ciphers. A context is never changed once
// loaded; a renewal loads a new one, and the connections made with the old
// one keep it until they end.

#include <QString>
#include <memory>

struct ssl_ctx_st;

namespace apserver {

class TlsContext {
  public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // Reads the PEM chain and key; null with *error saying why, also for a
    // key file others than its owner may read (keyFileExposure()).
    static std::shared_ptr<TlsContext> load(const QString &certFile, const QString &keyFile,
                                            QString *error);
    ssl_ctx_st *handle() const { return context_; }

  private:
    explicit TlsContext(ssl_ctx_st *context) : context_(context) {}
    ssl_ctx_st *context_;
};

// Why the key file may not be used: readable by others than its owner (by
// its group too, unless root owns it), as PostgreSQL checks its own. Empty
// when it may, or when it cannot be looked at (loading says why then).
QString keyFileExposure(const QString &keyFile);

// What the listener offers a new connection: TLS when context is set, and
// only TLS when required; a TLS hello past maxHandshakes in flight is dropped.
struct TlsOffer {
    std::shared_ptr<TlsContext> context;
    bool required = false;
    int maxHandshakes = 0;
};

} // namespace apserver
