#pragma once

#include "apserver/database_fault.h"
#include "apserver/query_backend.h"
#include "db/database_spec.h"

#include <QDeadlineTimer>
#include <vector>

struct pg_conn;
typedef struct pg_conn PGconn;
struct pg_result;
typedef struct pg_result PGresult;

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
    PostgresBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs, qint64 maxAnswer,
                    bool acceptPrivilegedRole);
    ~PostgresBackend() override;
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                     const std::atomic<bool> *abandoned = nullptr) override;

  private:
    // One request's pipeline as it went.
    struct Attempt {
        QueryOutcome outcome;
        // The link failed before any row arrived: the request is read-only,
        // so it may be sent once more on a new connection.
        bool lostBeforeRows = false;
    };
    // Why a wait for the database ended early.
    enum class Stop { None, TimedOut, Abandoned };
    // What the pipeline holds besides BEGIN and ROLLBACK.
    struct Steps {
        QByteArray text;
        bool execute = false; // false: only parsed, never run (not a query)
        const PreparedStatements::Entry *known = nullptr;
        QByteArray name;
        bool forgetAll = false; // DEALLOCATE ALL first: the cache is full
    };

    bool ensureOpen(DatabaseFault *fault);
    void closeConnection();
    Attempt runPipeline(const QByteArray &text, bool execute,
                        const std::vector<const char *> &values);
    bool sendPipeline(const Steps &steps, const std::vector<const char *> &values);
    Attempt readPipeline(const Steps &steps);
    // Ends a failed transaction and drops a statement that failed to run.
    void cleanUp(const QByteArray &staleName);
    // The next result, waiting no longer than the request's deadline; null at
    // the end of a step, or when the wait was cut short (stop_ says why).
    PGresult *nextResult();
    // Runs commands outside a pipeline, bounded like a request.
    bool runCommands(const char *commands, QString *error);
    // Cancels what runs and drops the connection: its state is unknown.
    Attempt abandonConnection(const QString &error);
    QString stopText() const;

    plantdb::DatabaseSpec spec_;
    int statementTimeoutMs_;
    qint64 maxAnswer_;
    bool acceptPrivilegedRole_;
    PGconn *conn_ = nullptr;
    PreparedStatements prepared_;
    QDeadlineTimer deadline_;
    const std::atomic<bool> *abandoned_ = nullptr;
    Stop stop_ = Stop::None;
};

} // namespace apserver
