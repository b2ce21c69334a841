#pragma once
// Opening the served database: each worker's backend, and the checks (and
// --init-demo) at start-up.

#include "apserver/postgres_connection.h"
#include "apserver/query_backend.h"
#include "apserver/server_options.h"

#include <memory>

namespace apserver {

PostgresSettings postgresSettings(const ServerOptions &options);

// A backend that waits for its answer: for the start-up probe, and for SQLite's
// workers. connectionName must be unique in the process. Connects lazily, on the first run().
std::unique_ptr<QueryBackend> makeQueryBackend(const ServerOptions &options,
                                               const QString &connectionName);

// Start-up: --init-demo when asked, then one probe query, so that a wrong
// --db is reported at once instead of on the first station's request. An
// unreachable PostgreSQL is logged and served anyway (without --init-demo).
bool prepareDatabase(const ServerOptions &options, QString *error);

} // namespace apserver
