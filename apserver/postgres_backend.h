#pragma once

#include "apserver/query_backend.h"

#include <vector>

namespace apserver {

// A PostgreSQL connection opened through QPSQL. The statement itself goes
// through libpq's extended protocol on that connection: QPSQL prepares with
// an SQL-level PREPARE, which runs anything after a ';' as further statements.
// Each request is one pipeline (BEGIN READ ONLY, prepare when new, execute,
// ROLLBACK, sync): one round trip to the database instead of four.
class PostgresBackend : public QueryBackend {
  public:
    PostgresBackend(const DatabaseSpec &spec, int statementTimeoutMs, QString connectionName);
    ~PostgresBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) override;

  private:
    struct Prepared {
        QByteArray text; // as sent, with $n parameters
        QByteArray name;
    };

    bool ensureOpen(QString *error);
    void closeConnection();
    QueryOutcome runPipeline(const QByteArray &text, bool execute,
                             const std::vector<const char *> &values, bool *begun);

    DatabaseSpec spec_;
    int statementTimeoutMs_;
    QString connectionName_;
    // Stations send the same few texts: each is parsed once per connection.
    // Forgotten with the connection; a text that fails to prepare or run is
    // not kept, so a plan made stale by a changed table is made afresh.
    std::vector<Prepared> prepared_;
    quint64 nextName_ = 0;
};

// The station writes '?' placeholders; PostgreSQL wants $1, $2, ... A '?'
// inside a quoted text, a quoted name or a comment is left alone.
QString positionalToNumbered(const QString &sql);

// True when the statement is a query: it begins (after comments and opening
// parentheses) with SELECT, WITH, VALUES or TABLE. The read-only transaction
// stops writes to tables, but not COPY to a server file or other commands a
// privileged role may run.
bool isQuery(const QString &sql);

} // namespace apserver
