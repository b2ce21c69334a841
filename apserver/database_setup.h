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

// What start-up found out about the database.
struct DatabaseCheck {
    int exitCode = 0; // exit_codes.h; 0: serve
    // One line for the log: why the server stops, or, with exit code 0, a
    // database it serves without reaching for now. Empty when all is well.
    QString problem;
};

// Start-up: --init-demo when asked, the connection options, the SQLite file,
// then one probe (with the role check), so that a wrong --db is reported at
// once instead of on the first station's request. An unreachable database is
// served anyway (without --init-demo). runLookup (--check): never writes,
// runs the station's key-part lookup once too, and an unreachable database
// fails it.
DatabaseCheck prepareDatabase(const ServerOptions &options, bool runLookup = false);

} // namespace apserver
