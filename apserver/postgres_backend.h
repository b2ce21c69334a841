#pragma once

#include "apserver/query_backend.h"

namespace apserver {

// A PostgreSQL connection opened through QPSQL. The statement itself goes
// through libpq's extended protocol on that connection: QPSQL prepares with
// an SQL-level PREPARE, which runs anything after a ';' as further statements.
class PostgresBackend : public QueryBackend {
  public:
    PostgresBackend(const DatabaseSpec &spec, int statementTimeoutMs, QString connectionName);
    ~PostgresBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) override;

  private:
    bool ensureOpen(QString *error);
    void closeConnection();

    DatabaseSpec spec_;
    int statementTimeoutMs_;
    QString connectionName_;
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
