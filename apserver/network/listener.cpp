/*
 * Binds the server socket, turns each accepted descriptor into a session, and winds the sessions
 * down on request. A descriptor goes from the acceptor to acceptConnection(), which checks the
 * peer before building a Session; the session table then holds it until its closed signal removes
 * it. stop() and that removal both end in checkStopped(), which calls the callback once the table
 * is empty.
 */
#include "apserver/network/listener.h"

#include "apserver/network/connection_acceptor.h"
#include "apserver/network/session.h"
#include "apserver/network/socket_handle.h"

namespace apserver {

Listener::Listener(ServerOptions options, RequestDispatcher *dispatcher, QObject *parent)
    : QObject(parent), options_(std::move(options)),
      peers_(options_.allowedPeers), tls_{nullptr, options_.requireTls, options_.maxTlsHandshakes},
      dispatcher_(dispatcher) {
    stopLimit_.setSingleShot(true);
    // At the limit the callback runs even with sessions left. Emptying stopped_ first keeps a
    // later checkStopped() from calling it again.
    connect(&stopLimit_, &QTimer::timeout, this, [this] {
        if (auto stopped = std::exchange(stopped_, nullptr))
            stopped();
    });
}

// Before the dispatcher: a query a session abandons still reaches it.
Listener::~Listener() {
    qDeleteAll(sessions_);
}

bool Listener::listen(QString *error) {
    // Many stations may connect at once after a network outage.
    server_.setListenBacklogSize(1024);
    if (server_.listen(options_.listenAddress, options_.listenPort)) {
        acceptor_ = new ConnectionAcceptor(&server_);
        connect(acceptor_, &ConnectionAcceptor::accepted, this, &Listener::acceptConnection);
        return true;
    }
    *error = QStringLiteral("Cannot listen on %1:%2: %3")
                 .arg(options_.listenAddress.toString())
                 .arg(options_.listenPort)
                 .arg(server_.errorString());
    return false;
}

bool Listener::loadTls(QString *error) {
    if (options_.tlsCertFile.isEmpty())
        return true;
    auto context = TlsContext::load(options_.tlsCertFile, options_.tlsKeyFile, error);
    if (!context)
        return false;
    tls_.context = std::move(context);
    return true;
}

void Listener::acceptConnection(qintptr socket) {
    QHostAddress address;
    quint16 port = 0;
    // Until a Session is built the descriptor is this method's to close, so each early return
    // closes it.
    if (!socketPeer(socket, &address, &port)) {
        closeSocket(socket);
        return;
    }
    if (!peers_.admits(address)) {
        dispatcher_->figures().refused(Refusal::Peer);
        closeSocket(socket);
        return;
    }
    const quint64 id = nextSessionId_++;
    auto *session =
        new Session(socket, address, port, dispatcher_, options_.maxFrame, options_.frameTimeoutMs,
                    tls_, plantdb::dialectLabel(options_.database.dialect), this);
    sessions_.insert(id, session);
    dispatcher_->figures().connected(session->peerHost());
    connect(session, &Session::closed, this, [this, id] {
        // take() makes a second closed signal find nothing, so the figures count one disconnection
        // per session. deleteLater() is needed because the session is still emitting.
        if (Session *s = sessions_.take(id)) {
            dispatcher_->figures().disconnected(s->peerHost());
            s->deleteLater();
        }
        checkStopped();
    });
}

void Listener::stop(int limitMs, std::function<void()> stopped) {
    stopped_ = std::move(stopped);
    if (acceptor_)
        acceptor_->stop();
    server_.close();
    stopLimit_.start(limitMs);
    // A copy: a session may end, and leave the list, inside stop().
    const QList<Session *> sessions = sessions_.values();
    for (Session *session : sessions) {
        // Ids start at 1, so key() returning 0 means the session has already left the table.
        if (sessions_.key(session))
            session->stop();
    }
    // With no sessions open no closed signal will come, so the callback runs from here, before
    // stop() returns.
    checkStopped();
}

void Listener::checkStopped() {
    if (stopped_ && sessions_.isEmpty()) {
        stopLimit_.stop();
        std::exchange(stopped_, nullptr)();
    }
}

} // namespace apserver
