#pragma once
// Accepts stations on the listening socket, admits those of the allowed
// networks, and keeps a session for each; their requests go to the
// dispatcher it is given.

#include "apserver/network/peer_filter.h"
#include "apserver/requests/request_dispatcher.h"
#include "apserver/service/server_options.h"
#include "apserver/tls/tls_context.h"

#include <QHash>
#include <QTcpServer>
#include <QTimer>
#include <functional>

namespace apserver {

class ConnectionAcceptor;
class Session;

class Listener : public QObject {
    Q_OBJECT
  public:
    Listener(ServerOptions options, RequestDispatcher *dispatcher, QObject *parent = nullptr);
    ~Listener() override;

    bool listen(QString *error);
    // Reads the TLS certificate and key of the options (nothing without
    // them); the connections from now on get them, the established keep
    // theirs. False with *error, the former ones kept, when they cannot be used.
    bool loadTls(QString *error);
    QHostAddress address() const { return server_.serverAddress(); }
    quint16 port() const { return server_.serverPort(); }
    // Takes no more stations, answers every request already received, then
    // calls stopped(): once every station is answered, or after limitMs.
    void stop(int limitMs, std::function<void()> stopped);

  private:
    void acceptConnection(qintptr socket);
    void checkStopped();

    ServerOptions options_;
    QTcpServer server_;
    ConnectionAcceptor *acceptor_ = nullptr;
    PeerFilter peers_;
    TlsOffer tls_;
    RequestDispatcher *dispatcher_;
    QHash<quint64, Session *> sessions_;
    quint64 nextSessionId_ = 1;
    std::function<void()> stopped_;
    QTimer stopLimit_;
};

} // namespace apserver
