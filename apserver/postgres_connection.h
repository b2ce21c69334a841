#pragma once
// One libpq connection, driven by the event loop of the thread that owns it:
// non-blocking from the connect on, watched by socket notifiers, every wait
// bounded by a timer. It runs one request at a time, each as one pipeline
// (prepare when new, execute, sync; for a text other than the station's own
// inside BEGIN READ ONLY and ROLLBACK): one round trip to the database, and
// the extended protocol takes exactly one statement, where an SQL-level
// PREPARE would run anything after a ';'. The session is read-only by
// default.

#include "apserver/answer_budget.h"
#include "apserver/database_fault.h"
#include "apserver/query_runner.h"
#include "db/database_spec.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>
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

struct PostgresSettings {
    plantdb::DatabaseSpec spec;
    int statementTimeoutMs = 10000;
    qint64 maxAnswer = 0;
    bool acceptPrivilegedRole = false;
};

// A station's text as PostgreSQL takes it.
struct PostgresText {
    explicit PostgresText(const QString &sql);
    QByteArray text; // with $n parameters
    // A query is run; anything else is only parsed, for the database's own
    // text on a syntax error or a second statement, and refused.
    bool execute = false;
};

// A request as the connection runs it: made from a QueryJob.
struct PostgresRequest {
    PostgresRequest(QueryJob query, const PostgresText &sql);
    QByteArray text;
    bool execute = false;
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    QDeadlineTimer deadline; // set when a connection takes it
    int attempt = 1;
    int connectTries = 0;
    QueryJob job;
};

class PostgresConnection : public QObject {
    Q_OBJECT
  public:
    enum class State {
        Closed,
        Connecting,  // PQconnectPoll until the connection is made
        Pausing,     // between two connect tries
        Configuring, // the session settings
        CheckingRole,
        Idle,
        Running,    // a request's pipeline
        CleaningUp, // ending a failed transaction, dropping a stale statement
    };

    explicit PostgresConnection(const PostgresSettings &settings, QObject *parent = nullptr);
    ~PostgresConnection() override;

    State state() const { return state_; }
    // True while a request is held (from run() to its answer and clean-up).
    bool busy() const { return request_ != nullptr || state_ == State::CleaningUp; }
    // Takes one request when not busy; its job's done() is called later,
    // from the event loop.
    void run(std::unique_ptr<PostgresRequest> request);
    // The station went: the statement is cancelled, the connection dropped.
    void abandon();

  signals:
    // Not busy any more: the next request may come.
    void freed();

  private:
    void startConnect();
    void pollConnect();
    void connectFailed(const DatabaseFault &fault);
    // The settings or the role check failed: the connection is dropped.
    void setUpFailed(const DatabaseFault &fault, bool cancel = false);
    void sendCommands(const QByteArray &commands, State state);
    void commandsDone();
    void sendPipeline();
    void readResults();
    void flushOutput();
    // One result of the pipeline, or null at the end of a step.
    void pipelineResult(PGresult *result);
    void pipelineDone(PGresult *sync);
    void watchSocket();
    void lost(const QString &error);
    void timedOut();
    // Drops the connection; a statement still running is cancelled.
    void close(bool cancel);
    // Answers the request; the connection then cleans up or is free.
    void answer(const QueryOutcome &outcome);
    QString stopText() const;

    PostgresSettings settings_;
    State state_ = State::Closed;
    PGconn *conn_ = nullptr;
    qintptr watched_ = -1;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    QTimer timer_; // the connect's limit, a request's deadline, or a pause
    PreparedStatements prepared_;
    std::unique_ptr<PostgresRequest> request_;

    bool connectWantsWrite_ = false;
    bool flushPending_ = false; // libpq holds output the socket did not take yet
    // Simple commands: their first error, or the role check's refusal.
    QString commandError_;
    DatabaseFault roleFault_;

    // The pipeline of the request running.
    enum class Step { Begin, ForgetAll, Prepare, Execute, Rollback, Sync };
    std::vector<Step> steps_;
    size_t step_ = 0;
    QByteArray name_;
    bool known_ = false;  // prepared on this connection already
    bool parsed_ = false; // the prepare went well
    bool ran_ = false;    // the execute ended with its rows
    bool rowsCame_ = false;
    QueryOutcome outcome_;
    std::unique_ptr<AnswerBudget> budget_;
};

} // namespace apserver
