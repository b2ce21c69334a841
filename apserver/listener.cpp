#include "apserver/listener.h"

#include "apserver/connection_acceptor.h"
#include "apserver/database_setup.h"
#include "apserver/request_log.h"
#include "apserver/session.h"
#include "apserver/sqlite_backend.h"

namespace apserver {

namespace {

// The main thread's own backend, which spares a request the wake-up of a
// sleeping worker. SQLite only: its statements wait on no network. A statement
// may hold the main thread for MainThreadStatementMs at most, and never waits
// for a lock; the pool runs it again on a worker then.
constexpr int MainThreadStatementMs = 2;

std::unique_ptr<QueryBackend> makeMainThreadBackend(const ServerOptions &options) {
    if (options.database.dialect != plantdb::Dialect::Sqlite)
        return nullptr;
    return std::make_unique<SqliteBackend>(options.database, MainThreadStatementMs,
                                           options.maxAnswer,
                                           QStringLiteral("tessel-apserver-main"), 0);
}

} // namespace

Listener::Listener(ServerOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), peers_(options_.allowedPeers) {
    pool_ = std::make_unique<WorkerPool>(
        options_.workers,
        [this](int worker) {
            return makeQueryBackend(options_,
                                    QStringLiteral("tessel-apserver-worker-%1").arg(worker));
        },
        flushLog, [this] { return makeMainThreadBackend(options_); });
    dispatcher_ = std::make_unique<RequestDispatcher>(*pool_, QueryPolicy(options_),
                                                      peerWorkerLimit(options_));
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
    if (server_.listen(options_.listenAddress, options_.listenPort)) {
        auto *acceptor = new ConnectionAcceptor(&server_);
        connect(acceptor, &ConnectionAcceptor::accepted, this, &Listener::acceptConnection);
        return true;
    }
    *error = QStringLiteral("Cannot listen on %1:%2: %3")
                 .arg(options_.listenAddress.toString())
                 .arg(options_.listenPort)
                 .arg(server_.errorString());
    return false;
}

void Listener::acceptConnection(QTcpSocket *socket) {
    if (!peers_.admits(socket->peerAddress())) {
        socket->abort();
        socket->deleteLater();
        return;
    }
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

} // namespace apserver
