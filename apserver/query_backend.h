#pragma once
// A link to the database that runs one request at a time and waits for it:
// each SQLite worker's, used only on the thread that made it (a QSqlDatabase
// connection belongs to its thread), and on PostgreSQL the start-up probe's
// (the sessions there use PostgresPool, which never waits).

#include "wire/messages.h"

#include <atomic>

namespace apserver {

struct QueryOutcome {
    bool ok = false;
    wire::QueryResult result;
    QString error; // the database's own text when !ok
    // What the log keeps of a database's error instead of its text: kind and
    // code (logged_error.h). Empty for the server's own texts, logged whole.
    QString errorCode;
    // The database could not be reached at all (as opposed to refusing the
    // request or the server's role).
    bool unreachable = false;
};

class QueryBackend {
  public:
    virtual ~QueryBackend() = default;
    // One read-only statement with its bound parameters; never throws. Ends
    // early with an error once *abandoned is set (the station went).
    virtual QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                             const std::atomic<bool> *abandoned = nullptr) = 0;
};

} // namespace apserver
