#pragma once
// The server put together at start-up: the query runner of the served
// database (SQLite's workers or PostgreSQL's pool), the dispatcher in front of
// it, the listener whose sessions hand requests to the dispatcher, and the
// monitoring's port when asked for.

#include "apserver/monitoring/monitoring_server.h"
#include "apserver/network/listener.h"
#include "apserver/postgres/postgres_request.h"
#include "apserver/requests/request_dispatcher.h"
#include "apserver/service/server_log.h"
#include "apserver/service/server_options.h"
#include "apserver/sqlite/sqlite_runner.h"

#include <QTimer>
#include <functional>
#include <memory>

namespace apserver {

// The options as each database's room takes them.
SqliteOptions sqliteOptions(const ServerOptions &options);
PostgresOptions postgresOptions(const ServerOptions &options);

// A backend that waits for its answer, connected on its first run(): the
// start-up probe's, and the benchmark's. connectionName must be unique in
// the process.
std::unique_ptr<QueryBackend> makeWaitingBackend(const ServerOptions &options,
                                                 const QString &connectionName);

class Server {
  public:
    explicit Server(const ServerOptions &options);

    // The stations' port, then the monitoring's if asked for.
    bool listen(QString *error);
    bool loadTls(QString *error) { return listener_.loadTls(error); }
    QHostAddress address() const { return listener_.address(); }
    quint16 port() const { return listener_.port(); }
    // Null without --metrics-listen.
    const MonitoringServer *monitoring() const { return monitoring_.get(); }
    // Takes no more stations, answers every request already received, then
    // calls stopped(): once every station is answered, or after limitMs.
    void stop(int limitMs, std::function<void()> stopped) {
        listener_.stop(limitMs, std::move(stopped));
    }

  private:
    // Last: what the others log while they end is written too.
    struct FlushLogAtEnd {
        ~FlushLogAtEnd() { flushLog(); }
    } flushLogAtEnd_;
    // In the order they are made; destroyed the other way round.
    std::unique_ptr<QueryRunner> runner_;
    RequestDispatcher dispatcher_;
    Listener listener_;
    std::unique_ptr<MonitoringServer> monitoring_;
    // Request lines are written when a worker runs out of work, and by this
    // clock while none does.
    QTimer logFlushTimer_;
};

} // namespace apserver
