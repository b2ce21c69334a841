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
    SqliteBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs, qint64 maxAnswer,
                  QString connectionName, int busyTimeoutMs = 5000);
    ~SqliteBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                     const std::atomic<bool> *abandoned = nullptr) override;

    // Read by the progress handler, which stops the statement at either.
    struct Stop {
        QDeadlineTimer deadline;
        const std::atomic<bool> *abandoned = nullptr;
    };

  private:
    bool ensureOpen(QString *error);
    // Null with *error from SQLite, or with *refusal for a text not prepared at all.
    QSqlQuery *preparedQuery(const QString &sql, int parameters, QSqlError *error,
                             QString *refusal);

    plantdb::DatabaseSpec spec_;
    int statementTimeoutMs_;
    qint64 maxAnswer_;
    QString connectionName_;
    int busyTimeoutMs_;
    bool open_ = false;
    Stop stop_;
    // Stations send the same few texts: each is parsed once per connection.
    QHash<QString, QSqlQuery> prepared_;
};

} // namespace apserver
