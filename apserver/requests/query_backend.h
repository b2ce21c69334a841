#pragma once
// What running a request's statement gives (QueryOutcome), and a link to the
// database that runs one request at a time and waits for it (QueryBackend):
// each SQLite worker's, used only on the thread that made it, and the
// PostgreSQL adapter of the start-up probe (the sessions there use the pool,
// which never waits).

#include "wire/messages.h"

#include <atomic>

namespace apserver {

struct QueryOutcome {
    bool ok = false;
    wire::QueryResult result;
    QString error; // the database's own text when !ok
    // What the log keeps of a database's error instead of its text: its kind
    // and code. Empty for the server's own texts, logged whole.
    QString errorCode;
    // The database could not be reached at all (as opposed to refusing the
    // request or the server's role).
    bool unreachable = false;
};

// The outcome of a request whose station went before its statement ended.
inline QueryOutcome stationWent() {
    QueryOutcome outcome;
    outcome.error = QStringLiteral("Statement cancelled: the station went");
    return outcome;
}

class QueryBackend {
  public:
    virtual ~QueryBackend() = default;
    // One read-only statement with its bound parameters; never throws. Ends
    // early with an error once *abandoned is set (the station went).
    virtual QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                             const std::atomic<bool> *abandoned = nullptr) = 0;
};

} // namespace apserver
