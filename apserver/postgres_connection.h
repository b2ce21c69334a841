#pragma once
// One libpq connection, driven by the event loop of the thread that owns it:
// non-blocking from the connect on, watched by socket notifiers, every wait
// bounded by a timer. Once open it stays in pipeline mode and carries several
// requests at once, each ending in a sync point of its own: the database runs
// them one after the other without waiting for the server between two, and
// their results come back in the order they were sent. The extended protocol
// takes exactly one statement per request, where an SQL-level PREPARE would
// run anything after a ';'. The session is read-only by default.
//
// Only the station's own lookups go behind others: a text of anyone else's
// may run for long, and runs with the connection to itself. A request's
// deadline starts when the database reaches it. A cancel reaches whatever
// the connection runs, so cancelling one request (its deadline passed, its
// station gone) drops the connection: the requests behind it that had no row
// yet go back to the pool to be sent once more, as after a lost connection,
// and none is ever sent a third time.

#include "apserver/answer_budget.h"
#include "apserver/database_fault.h"
#include "apserver/query_runner.h"
#include "db/database_spec.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct pg_conn;
typedef struct pg_conn PGconn;
struct pg_result;
typedef struct pg_result PGresult;

namespace apserver {

// The station's texts are parsed once per connection and kept under a name
// of their own; other texts are parsed for each request. Forgotten with the
// connection; a statement that fails to run is forgotten and dropped, so a
// plan made stale by a changed table is made afresh.
class PreparedStatements {
  public:
    struct Entry {
        QByteArray text; // as sent, with $n parameters
        QByteArray name;
        bool ready = false; // prepared and run once: later requests use it
    };

    // The entry for text, ready or still being prepared; or null.
    const Entry *find(const QByteArray &text) const;
    // A name no statement of this connection has had.
    QByteArray newName() { return "tessel_" + QByteArray::number(++lastNumber_); }
    void add(const QByteArray &text, const QByteArray &name) { entries_.push_back({text, name}); }
    void setReady(const QByteArray &name);
    // False when no entry had that name.
    bool forget(const QByteArray &name);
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

// A request as a connection runs it: made from a QueryJob.
struct PostgresRequest {
    PostgresRequest(QueryJob query, const PostgresText &sql);
    // One of the station's own lookups: it may go behind others on a connection.
    bool goesBehindOthers() const { return job.stationText && execute; }
    QByteArray text;
    bool execute = false;
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    // Set when the request opens a connection or the database reaches it; a
    // request sent once more keeps it.
    std::optional<QDeadlineTimer> deadline;
    int attempt = 1;
    // Sent once more only on a connection opened after its first was lost:
    // a database restarting or failing over ends the others too.
    quint64 lostAfterOpening = 0;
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
        Open, // requests may be sent; see held()
    };
    // Requests one connection carries at once. A few keep the database busy
    // while the server reads an answer and sends the next; every one more is
    // a request that a stuck statement ahead of it holds up, and that a
    // cancel of another sends once more.
    static constexpr int MaxRequests = 4;
    // Takes requests a dropped connection hands back, to be sent once more.
    using SendAgain = std::function<void(std::vector<std::unique_ptr<PostgresRequest>>)>;

    PostgresConnection(const PostgresSettings &settings, SendAgain sendAgain,
                       QObject *parent = nullptr);
    ~PostgresConnection() override;

    State state() const { return state_; }
    // Requests and steps of its own the connection holds: sent, or waiting
    // for the connect.
    int held() const { return int(pipeline_.size()) + (opening_ ? 1 : 0); }
    bool closed() const { return state_ == State::Closed; }
    // Open with nothing held, and new enough for the request.
    bool idleFor(const PostgresRequest &request) const;
    // Whether run() may put the request behind those the open connection holds.
    bool takesBehind(const PostgresRequest &request) const;
    // Takes a request when idle, closed, or takesBehind(); its job's done()
    // is called later, from the event loop, or it is handed to sendAgain.
    void run(std::unique_ptr<PostgresRequest> request);

  signals:
    // Room for another request (a request answered, the connection opened or closed).
    void freed();

  private:
    enum class Step { Begin, Prepare, Execute, Rollback, Deallocate, Sync };
    // One request's pipeline, or a step of the connection's own (a rollback,
    // a dropped statement), up to its sync point.
    struct Sent {
        std::unique_ptr<PostgresRequest> request; // null: the connection's own, or its station went
        bool own = false;                         // a step of the connection's own
        bool alone = false;                       // nothing goes behind it
        QByteArray text;
        QByteArray name;       // the prepared statement run; empty: the unnamed one
        bool prepares = false; // it prepares name
        std::vector<Step> steps;
        size_t step = 0;
        std::optional<QDeadlineTimer> deadline;
        bool parsed = false;
        bool ran = false; // the execute ended with its rows
        bool rowsCame = false;
        QueryOutcome outcome;
        std::optional<AnswerBudget> budget;
    };

    void startConnect();
    void pollConnect();
    void connectFailed(const DatabaseFault &fault);
    // The settings or the role check failed: the connection is dropped.
    void setUpFailed(const DatabaseFault &fault, bool cancel = false);
    void sendCommands(const QByteArray &commands, State state);
    void commandsDone();
    void opened();
    void send(std::unique_ptr<PostgresRequest> request);
    bool sendSteps(const Sent &sent);
    // The request at the head of the pipeline is the one the database runs.
    void headStarted();
    void readResults();
    void readCommands();
    void readPipeline();
    void flushOutput();
    void stepResult(Sent &sent, PGresult *result);
    void syncReached(PGresult *sync);
    void watchSocket();
    void lost(const QString &error);
    void timedOut();
    void abandon(PostgresRequest *request);
    // Ends the connection with everything it holds: a request with no row yet
    // is handed back to be sent once more, unless it was already; the others
    // are answered with error.
    void drop(bool cancel, const QString &error);
    // Closes the libpq connection; a statement still running is cancelled.
    void close(bool cancel);
    // Answers the request once the connection's state is settled.
    void answer(std::unique_ptr<PostgresRequest> request, QueryOutcome outcome);
    // Delivers the answers and hands back the requests to send once more:
    // last in every entry from the event loop, as they may call run() again.
    void settle();
    QDeadlineTimer newDeadline(bool own) const;
    QString stopText() const;
    // For a request that cannot be sent again when another's cancel drops
    // the connection.
    static QString droppedText();

    PostgresSettings settings_;
    SendAgain sendAgain_;
    State state_ = State::Closed;
    PGconn *conn_ = nullptr;
    quint64 openingNumber_ = 0; // of all the server's connections, in order
    qintptr watched_ = -1;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    QTimer timer_; // the connect's limit, a pause, or the head request's deadline
    PreparedStatements prepared_;
    // The request that opens the connection, until it is open.
    std::unique_ptr<PostgresRequest> opening_;
    std::deque<Sent> pipeline_;

    bool connectWantsWrite_ = false;
    bool flushPending_ = false; // libpq holds output the socket did not take yet
    // Simple commands: their first error, or the role check's refusal.
    QString commandError_;
    DatabaseFault roleFault_;

    std::vector<std::pair<std::unique_ptr<PostgresRequest>, QueryOutcome>> answers_;
    std::vector<std::unique_ptr<PostgresRequest>> again_;
    bool roomMade_ = false;
};

} // namespace apserver
