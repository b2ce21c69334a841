#include "apserver/listener.h"

#include "apserver/database_setup.h"
#include "apserver/request_log.h"
#include "apserver/session.h"

namespace apserver {

Listener::Listener(ServerOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)) {
    pool_ = std::make_unique<WorkerPool>(
        options_.workers,
        [this](int worker) {
            return makeQueryBackend(options_,
                                    QStringLiteral("tessel-apserver-worker-%1").arg(worker));
        },
        flushLog);
    dispatcher_ = std::make_unique<RequestDispatcher>(*pool_, peerWorkerLimit(options_));
    connect(&server_, &QTcpServer::newConnection, this, &Listener::acceptConnections);
    logFlushTimer_.setInterval(200);
    connect(&logFlushTimer_, &QTimer::timeout, this, flushLog);
    logFlushTimer_.start();
}

Listener::~Listener() {
    pool_.reset();
    flushLog();
}

bool Listener::listen(QString *error) {
    // Many stations may connect at once after a network outage.
    server_.setListenBacklogSize(1024);
    if (server_.listen(options_.listenAddress, options_.listenPort))
        return true;
    *error = QStringLiteral("Cannot listen on %1:%2: %3")
                 .arg(options_.listenAddress.toString())
                 .arg(options_.listenPort)
                 .arg(server_.errorString());
    return false;
}

void Listener::acceptConnections() {
    while (QTcpSocket *socket = server_.nextPendingConnection()) {
        const quint64 id = nextSessionId_++;
        auto *session =
            new Session(socket, dispatcher_.get(), options_.maxFrame, options_.frameTimeoutMs,
                        plantdb::dialectLabel(options_.database.dialect), this);
        sessions_.insert(id, session);
        connect(session, &Session::closed, this, [this, id] {
            if (Session *s = sessions_.take(id))
                s->deleteLater();
        });
        // A connection may already be gone before its signals were connected.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            sessions_.remove(id);
            session->deleteLater();
        }
    }
}

} // namespace apserver
