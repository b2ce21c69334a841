/*
 * Chooses the database side from the options and joins the server's parts. Requests go from the
 * listener to the dispatcher and on to the runner, and monitoring reads the dispatcher's figures.
 * Any dialect other than SQLite is served by the PostgreSQL classes.
 */
#include "apserver/server.h"

#include "apserver/postgres/postgres_backend.h"
#include "apserver/postgres/postgres_pool.h"
#include "apserver/sqlite/sqlite_backend.h"

namespace apserver {

namespace {

std::unique_ptr<QueryRunner> makeRunner(const ServerOptions &options) {
    if (options.database.dialect == plantdb::Dialect::Sqlite)
        return std::make_unique<SqliteRunner>(sqliteOptions(options));
    return std::make_unique<PostgresPool>(postgresOptions(options), options.workers);
}

} // namespace

SqliteOptions sqliteOptions(const ServerOptions &options) {
    return {options.database, options.statementTimeoutMs, options.maxAnswer, options.workers};
}

PostgresOptions postgresOptions(const ServerOptions &options) {
    return {options.database, options.statementTimeoutMs, options.maxAnswer,
            options.acceptPrivilegedRole};
}

std::unique_ptr<QueryBackend> makeWaitingBackend(const ServerOptions &options,
                                                 const QString &connectionName) {
    if (options.database.dialect == plantdb::Dialect::Sqlite)
        return std::make_unique<SqliteBackend>(options.database, options.statementTimeoutMs,
                                               options.maxAnswer, connectionName);
    // connectionName is used for SQLite only.
    return std::make_unique<PostgresBackend>(postgresOptions(options));
}

// The dispatcher keeps a reference to the runner, and the listener is given the dispatcher, so the
// members must stay declared in this order: C++ initializes them as declared, not as listed here.
Server::Server(const ServerOptions &options)
    : runner_(makeRunner(options)),
      dispatcher_(*runner_, QueryPolicy(options.database.dialect, options.allowOtherQueries),
                  peerWorkerLimit(options)),
      listener_(options, &dispatcher_) {
    if (options.metrics)
        monitoring_ = std::make_unique<MonitoringServer>(options, dispatcher_.figures());
    logFlushTimer_.setInterval(200);
    QObject::connect(&logFlushTimer_, &QTimer::timeout, flushLog);
    logFlushTimer_.start();
}

bool Server::listen(QString *error) {
    // The monitoring's port is tried only after the stations' port has opened; without monitoring
    // the first result decides.
    return listener_.listen(error) && (!monitoring_ || monitoring_->listen(error));
}

} // namespace apserver
