#pragma once

#include "apserver/query_backend.h"
#include "db/database_spec.h"

#include <vector>

struct pg_conn;
typedef struct pg_conn PGconn;

namespace apserver {

// Stations send the same few texts: each is parsed once per connection and
// kept under a name of its own. Forgotten with the connection; a text that
// fails to prepare or run is not kept, so a plan made stale by a changed
// table is made afresh.
class PreparedStatements {
  public:
    struct Entry {
        QByteArray text; // as sent, with $n parameters
        QByteArray name;
    };
    static constexpr size_t Max = 32;

    // The kept entry for text, or null.
    const Entry *find(const QByteArray &text) const;
    // A name no kept statement has.
    QByteArray newName() { return "tessel_" + QByteArray::number(++lastNumber_); }
    bool full() const { return entries_.size() >= Max; }
    void keep(const QByteArray &text, const QByteArray &name) { entries_.push_back({text, name}); }
    void forget(const QByteArray &text);
    void clear() { entries_.clear(); }

  private:
    std::vector<Entry> entries_;
    quint64 lastNumber_ = 0;
};

// A libpq connection of its own. Each request is one pipeline on it (BEGIN
// READ ONLY, prepare when new, execute, ROLLBACK, sync): one round trip to the
// database instead of four, and the extended protocol takes exactly one
// statement, where an SQL-level PREPARE would run anything after a ';'.
class PostgresBackend : public QueryBackend {
  public:
    PostgresBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs,
                    bool acceptPrivilegedRole);
    ~PostgresBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) override;

  private:
    // One request's pipeline as it went.
    struct Attempt {
        QueryOutcome outcome;
        // The link failed before BEGIN answered: nothing of the request ran,
        // so it may be sent once more on a new connection.
        bool lostBeforeBegin = false;
    };
    // What the pipeline holds besides BEGIN and ROLLBACK.
    struct Steps {
        QByteArray text;
        bool execute = false; // false: only parsed, never run (not a query)
        const PreparedStatements::Entry *known = nullptr;
        QByteArray name;
        bool forgetAll = false; // DEALLOCATE ALL first: the cache is full
    };

    bool ensureOpen(QString *error);
    void closeConnection();
    Attempt runPipeline(const QByteArray &text, bool execute,
                        const std::vector<const char *> &values);
    bool sendPipeline(const Steps &steps, const std::vector<const char *> &values);
    Attempt readPipeline(const Steps &steps);
    // Ends a failed transaction and drops a statement that failed to run.
    void cleanUp(const QByteArray &staleName);

    plantdb::DatabaseSpec spec_;
    int statementTimeoutMs_;
    bool acceptPrivilegedRole_;
    PGconn *conn_ = nullptr;
    PreparedStatements prepared_;
};

} // namespace apserver
