#pragma once

#include "apserver/query_backend.h"
#include "db/database_spec.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSqlQuery>

namespace apserver {

// A read-only SQLite connection: opened read-only with query_only set, and an
// authorizer that lets a statement do nothing but read and call functions.
class SqliteBackend : public QueryBackend {
  public:
    // busyTimeoutMs: how long a statement waits for a writer's lock on the file.
    SqliteBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs, QString connectionName,
                  int busyTimeoutMs = 5000);
    ~SqliteBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) override;

  private:
    bool ensureOpen(QString *error);
    QSqlQuery *preparedQuery(const QString &sql, int parameters, QSqlError *error);

    plantdb::DatabaseSpec spec_;
    int statementTimeoutMs_;
    QString connectionName_;
    int busyTimeoutMs_;
    bool open_ = false;
    QDeadlineTimer deadline_; // read by the progress handler
    // Stations send the same few texts: each is parsed once per connection.
    QHash<QString, QSqlQuery> prepared_;
};

} // namespace apserver
