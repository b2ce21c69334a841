#pragma once
// One PostgreSQL connection of the pool, driven by the event loop of the
// thread that owns it: opened when a request comes (postgres_opener.h), then
// in pipeline mode, carrying several requests at once: the database runs
// them one after the other without waiting for the server between two, and
// their results come back in the order they were sent. The station's lookups
// that come in one pass of the event loop share a sync point, sent (and
// flushed) once at the end of the pass: one packet, one wake-up and one
// implicit transaction of the database for all of them. An error in one of
// them makes the database skip the rest up to the sync; those ran nothing and
// are sent again, each as if new. Any other request has a sync point of its
// own. The extended protocol takes exactly one statement per
// request, where an SQL-level PREPARE would run anything after a ';'. The
// session is read-only by default.
//
// Only the station's own lookups go behind others: a text of anyone else's
// may run for long, and runs with the connection to itself. A request's
// deadline starts when the database reaches it. A cancel reaches whatever
// the connection runs, so cancelling one request (its deadline passed, its
// station gone) drops the connection: the requests behind it that had no row
// yet go back to the pool to be sent once more, as after a lost connection,
// and none is ever sent a third time.

#include "apserver/postgres/postgres_opener.h"
#include "apserver/postgres/postgres_request.h"
#include "apserver/postgres/postgres_socket.h"
#include "apserver/requests/answer_budget.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct pg_result;
typedef struct pg_result PGresult;

namespace apserver {

class PostgresConnection : public QObject {
    Q_OBJECT
  public:
    enum class State { Closed, Opening, Open };
    // Requests one connection carries at once. A few keep the database busy
    // while the server reads an answer and sends the next, and 8 let the 64
    // stations of a line over 8 connections all share batches; every one
    // more is a request that a stuck statement ahead of it holds up, and
    // that a cancel of another sends once more.
    static constexpr int MaxRequests = 8;
    // Takes requests a dropped connection hands back, to be sent once more.
    using SendAgain = std::function<void(std::vector<std::unique_ptr<PostgresRequest>>)>;

    PostgresConnection(const PostgresOptions &options, SendAgain sendAgain,
                       QObject *parent = nullptr);
    ~PostgresConnection() override;

    State state() const { return state_; }
    // Requests the connection holds: sent, or waiting for it to open.
    int held() const { return inPipeline() + (opening_ ? 1 : 0); }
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
    // One part of the pipeline, up to its sync point: a request's, or a step
    // of the connection's own.
    struct Sent {
        // Seal: the sync point that ends a batch of lookups.
        enum class Kind { Request, Rollback, Deallocate, Seal };
        Kind kind = Kind::Request;
        std::unique_ptr<PostgresRequest> request; // null once its station went
        bool alone = false;                       // nothing goes behind it
        QByteArray text;
        QByteArray name; // the prepared statement run; empty: the unnamed one
        std::vector<Step> steps;
        size_t step = 0;
        std::optional<QDeadlineTimer> deadline;
        // What came back so far.
        bool parsed = false;
        bool rowsCame = false;
        bool ran = false;          // the execute ended with its rows
        bool skipped = false;      // a request ahead of it in its batch failed
        bool sessionEnded = false; // an error of it ended the session
        QueryOutcome outcome;
        std::optional<AnswerBudget> budget;
        bool own() const { return kind != Kind::Request; }
        bool prepares() const {
            return !name.isEmpty() &&
                   std::find(steps.begin(), steps.end(), Step::Prepare) != steps.end();
        }
    };

    void opened(PGconn *conn);
    void openFailed(const DatabaseFault &fault);
    void send(std::unique_ptr<PostgresRequest> request);
    bool sendSteps(const Sent &sent);
    // The request at the head of the pipeline is the one the database runs.
    void headStarted();
    void readResults();
    // True when the result ended the last step of a request of a batch.
    bool stepResult(Sent &sent, PGresult *result);
    void syncReached(PGresult *sync);
    // The head's part of the pipeline is over.
    void headEnded();
    // Ends the open batch of lookups with its sync point, and flushes.
    void seal();
    // Puts the open batch's sync point into the pipeline, unsent.
    void closeBatch();
    // Sends the pipeline's entries from first on; starts the head if first is.
    bool sendFrom(size_t first);
    // Pipeline entries other than seals.
    int inPipeline() const;
    void flushOutput();
    void lost(const QString &error);
    void timedOut();
    void abandon(PostgresRequest *request);
    // Ends the connection with everything it holds: a request with no row yet
    // is handed back to be sent once more, unless it was already; the others
    // are answered with error.
    void drop(bool cancel, const QString &error);
    // Closes the connection; a statement still running is cancelled.
    void close(bool cancel);
    // Answers the request once the connection's state is settled.
    void answer(std::unique_ptr<PostgresRequest> request, QueryOutcome outcome);
    // Delivers the answers and hands back the requests to send once more:
    // last in every entry from the event loop, as they may call run() again.
    void settle();
    QDeadlineTimer newDeadline(bool own) const;

    PostgresOptions options_;
    SendAgain sendAgain_;
    State state_ = State::Closed;
    // The request that opens the connection, and what opens it, until it is open.
    std::unique_ptr<PostgresRequest> opening_;
    std::unique_ptr<PostgresOpener> opener_;
    PGconn *conn_ = nullptr;
    quint64 openingNumber_ = 0; // of all the server's connections, in order
    PostgresSocket socket_;
    QTimer deadlineTimer_; // the head request's
    PreparedStatements prepared_;
    std::deque<Sent> pipeline_;
    bool flushPending_ = false; // libpq holds output the socket did not take yet
    bool batchOpen_ = false;    // lookups sent with no sync point after them yet
    bool sealPosted_ = false;   // seal() is due at the end of this pass

    std::vector<std::pair<std::unique_ptr<PostgresRequest>, QueryOutcome>> answers_;
    std::vector<std::unique_ptr<PostgresRequest>> again_;
    bool roomMade_ = false;
};

} // namespace apserver
