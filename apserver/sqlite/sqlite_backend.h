#pragma once

#include "apserver/requests/query_backend.h"
#include "db/database_spec.h"

#include <QDeadlineTimer>
#include <QHash>

struct sqlite3;
struct sqlite3_stmt;

namespace apserver {

// A read-only SQLite connection: opened read-only with query_only set, and an
// authorizer that lets a statement do nothing but read and call functions.
// It serves the file its path names: one renamed over the open file is
// opened for the next request, and a deleted one fails the requests as
// "not found" until the path names a file again.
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
    // Why a statement failed: SQLite's result code (-1 for a refusal of the
    // server's own) and its text.
    struct Failure {
        int code = -1;
        QString text;
    };

    bool ensureOpen(QString *error);
    // False once the path names another file than the open one (renamed
    // over) or none (deleted).
    bool pathNamesOpenFile() const;
    void close();
    // Null with *failure when the text does not prepare as one statement.
    sqlite3_stmt *preparedStatement(const QString &sql, Failure *failure);
    void finalizeStatements();

    plantdb::DatabaseSpec spec_;
    int statementTimeoutMs_;
    qint64 maxAnswer_;
    QString connectionName_;
    int busyTimeoutMs_;
    sqlite3 *handle_ = nullptr;
    // The open file, as the path named it when it was opened.
    quint64 device_ = 0;
    quint64 inode_ = 0;
    Stop stop_;
    // Stations send the same few texts: each is parsed once per connection.
    QHash<QString, sqlite3_stmt *> prepared_;
};

} // namespace apserver
