#include "apserver/postgres/postgres_connection.h"

#include "apserver/postgres/postgres_results.h"
#include "apserver/requests/database_state.h"
#include "apserver/service/server_log.h"

#include <atomic>
#include <libpq-fe.h>

namespace apserver {

namespace {

// Connections opened so far, counted across the process.
std::atomic<quint64> openings{0};

QueryOutcome failure(const QString &error) {
    QueryOutcome outcome;
    outcome.error = error;
    return outcome;
}

// For a request that cannot be sent again when another's cancel drops the
// connection.
QString droppedText() {
    return QStringLiteral("The database connection was dropped to cancel another request's "
                          "statement, after this request had been sent once more already");
}

} // namespace

PostgresConnection::PostgresConnection(const PostgresOptions &options, SendAgain sendAgain,
                                       QObject *parent)
    : QObject(parent), options_(options), sendAgain_(std::move(sendAgain)),
      socket_(
          this, [this] { readResults(); },
          [this] {
              flushOutput();
              settle();
          }) {
    deadlineTimer_.setSingleShot(true);
    connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
        timedOut();
        settle();
    });
}

PostgresConnection::~PostgresConnection() {
    // Their stations may outlive the connection.
    if (opening_)
        opening_->job.inFlight->setOnAbandon(nullptr);
    for (Sent &sent : pipeline_) {
        if (sent.request)
            sent.request->job.inFlight->setOnAbandon(nullptr);
    }
    opener_.reset();
    close(!pipeline_.empty());
}

bool PostgresConnection::idleFor(const PostgresRequest &request) const {
    return state_ == State::Open && pipeline_.empty() && openingNumber_ > request.lostAfterOpening;
}

bool PostgresConnection::takesBehind(const PostgresRequest &request) const {
    return state_ == State::Open && openingNumber_ > request.lostAfterOpening &&
           request.goesBehindOthers() && inPipeline() < MaxRequests &&
           std::none_of(pipeline_.begin(), pipeline_.end(),
                        [](const Sent &sent) { return sent.alone; });
}

void PostgresConnection::run(std::unique_ptr<PostgresRequest> request) {
    PostgresRequest *held = request.get();
    held->job.inFlight->setOnAbandon([this, held] { abandon(held); });
    if (state_ == State::Open) {
        send(std::move(request));
    } else {
        // The deadline covers the opening too.
        if (!held->deadline)
            held->deadline = newDeadline(false);
        opening_ = std::move(request);
        state_ = State::Opening;
        opener_ = std::make_unique<PostgresOpener>(
            options_, *held->deadline, [this](PGconn *conn) { opened(conn); },
            [this](const DatabaseFault &fault) { openFailed(fault); });
    }
    settle();
}

void PostgresConnection::opened(PGconn *conn) {
    opener_.release()->deleteLater();
    conn_ = conn;
    databaseOpened();
    if (PQenterPipelineMode(conn_) != 1) {
        lost(connectionErrorText(conn_));
        return settle();
    }
    state_ = State::Open;
    openingNumber_ = ++openings;
    roomMade_ = true;
    send(std::move(opening_));
    settle();
}

void PostgresConnection::openFailed(const DatabaseFault &fault) {
    opener_.release()->deleteLater();
    state_ = State::Closed;
    roomMade_ = true;
    answer(std::move(opening_), unopenedDatabase(fault));
    settle();
}

int PostgresConnection::inPipeline() const {
    return int(std::count_if(pipeline_.begin(), pipeline_.end(),
                             [](const Sent &sent) { return sent.kind != Sent::Kind::Seal; }));
}

void PostgresConnection::send(std::unique_ptr<PostgresRequest> request) {
    // The station's lookups share a sync point with those of the same pass;
    // anything else runs on its own, after the batch before it is sealed.
    const bool batched = request->goesBehindOthers();
    const size_t first = pipeline_.size();
    if (!batched)
        closeBatch();
    // The station's own texts read, and cannot change a setting: they run in
    // the implicit transaction of their sync, read-only by the session's
    // default. Any other text gets a transaction of its own.
    const bool ownTransaction = !request->job.stationText;
    Sent sent;
    sent.text = request->text;
    sent.deadline = request->deadline;
    sent.alone = !request->goesBehindOthers();
    if (ownTransaction)
        sent.steps.push_back(Step::Begin);
    if (!request->execute) {
        // Only parsed, into the unnamed statement: the database's own text
        // answers a syntax error or a second statement, and nothing runs.
        sent.steps.push_back(Step::Prepare);
    } else if (!ownTransaction) {
        // A station text is kept prepared by name. While a request ahead is
        // still preparing it, this one parses the text for itself.
        const PreparedStatements::Entry *kept = prepared_.find(request->text);
        if (!kept) {
            sent.name = prepared_.newName();
            prepared_.add(request->text, sent.name);
            sent.steps.push_back(Step::Prepare);
        } else if (kept->ready) {
            sent.name = kept->name;
            sent.parsed = true;
        }
    }
    if (request->execute)
        sent.steps.push_back(Step::Execute);
    if (!batched)
        sent.steps.push_back(Step::Sync);
    sent.budget.emplace(options_.maxAnswer);
    sent.request = std::move(request);
    pipeline_.push_back(std::move(sent));
    if (ownTransaction) {
        // Rolled back at a sync point of its own, so that it also ends a
        // transaction an error left open; this also undoes a set_config() of
        // the session's read-only default.
        Sent rollback;
        rollback.kind = Sent::Kind::Rollback;
        rollback.alone = true;
        rollback.steps = {Step::Rollback, Step::Sync};
        pipeline_.push_back(std::move(rollback));
    }
    if (!sendFrom(first))
        return lost(connectionErrorText(conn_));
    if (!batched)
        return flushOutput();
    batchOpen_ = true;
    if (!std::exchange(sealPosted_, true))
        QMetaObject::invokeMethod(
            this,
            [this] {
                sealPosted_ = false;
                seal();
                settle();
            },
            Qt::QueuedConnection);
}

void PostgresConnection::seal() {
    const size_t first = pipeline_.size();
    closeBatch();
    if (pipeline_.size() == first)
        return;
    if (!sendFrom(first))
        return lost(connectionErrorText(conn_));
    flushOutput();
}

void PostgresConnection::closeBatch() {
    if (!std::exchange(batchOpen_, false))
        return;
    Sent sync;
    sync.kind = Sent::Kind::Seal;
    sync.steps = {Step::Sync};
    pipeline_.push_back(std::move(sync));
}

bool PostgresConnection::sendFrom(size_t first) {
    for (size_t i = first; i < pipeline_.size(); ++i) {
        if (!sendSteps(pipeline_[i]))
            return false;
    }
    if (first == 0 && !pipeline_.empty())
        headStarted();
    return true;
}

bool PostgresConnection::sendSteps(const Sent &sent) {
    // The extended protocol gives every value as text.
    std::vector<const char *> values;
    if (sent.request) {
        const PostgresRequest &request = *sent.request;
        for (size_t i = 0; i < request.values.size(); ++i)
            values.push_back(request.nulls[i] ? nullptr : request.values[i].constData());
    }
    const int count = int(values.size());
    auto command = [this](const QByteArray &sql) {
        return PQsendQueryParams(conn_, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr,
                                 0) == 1;
    };
    for (const Step step : sent.steps) {
        bool ok = false;
        switch (step) {
        case Step::Begin:
            ok = command("BEGIN READ ONLY");
            break;
        case Step::Prepare:
            ok = PQsendPrepare(conn_, sent.name.constData(), sent.text.constData(), count,
                               nullptr) == 1;
            break;
        case Step::Execute:
            ok = sent.name.isEmpty()
                     ? PQsendQueryParams(conn_, sent.text.constData(), count, nullptr,
                                         values.data(), nullptr, nullptr, 0) == 1
                     : PQsendQueryPrepared(conn_, sent.name.constData(), count, values.data(),
                                           nullptr, nullptr, 0) == 1;
            break;
        case Step::Rollback:
            ok = command("ROLLBACK");
            break;
        case Step::Deallocate:
            ok = command("DEALLOCATE " + sent.name);
            break;
        case Step::Sync:
            ok = PQpipelineSync(conn_) == 1;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

QDeadlineTimer PostgresConnection::newDeadline(bool own) const {
    if (options_.statementTimeoutMs > 0)
        return QDeadlineTimer(options_.statementTimeoutMs + PostgresOptions::GraceMs);
    return own ? QDeadlineTimer(60000) : QDeadlineTimer(QDeadlineTimer::Forever);
}

void PostgresConnection::headStarted() {
    Sent &head = pipeline_.front();
    if (!head.deadline)
        head.deadline = newDeadline(head.own());
    if (head.deadline->isForever())
        deadlineTimer_.stop();
    else
        deadlineTimer_.start(int(std::max<qint64>(0, head.deadline->remainingTime())));
    // Row by row, so that no more than the answer's limit is ever held; a
    // later step is switched when the one before it ends.
    if (head.steps[head.step] == Step::Execute)
        PQsetSingleRowMode(conn_);
}

void PostgresConnection::flushOutput() {
    if (!conn_)
        return;
    const int flushed = PQflush(conn_);
    if (flushed < 0)
        return lost(connectionErrorText(conn_));
    flushPending_ = flushed == 1;
    socket_.watch(conn_, true, flushPending_);
}

void PostgresConnection::readResults() {
    if (conn_ && PQconsumeInput(conn_) != 1) {
        lost(connectionErrorText(conn_));
        return settle();
    }
    // An idle connection the database ended is dropped; the next request
    // opens a fresh one.
    if (conn_ && pipeline_.empty() && PQstatus(conn_) == CONNECTION_BAD)
        close(false);
    while (state_ == State::Open && !pipeline_.empty() && !PQisBusy(conn_)) {
        Sent &head = pipeline_.front();
        if (head.steps[head.step] == Step::Sync)
            syncReached(PQgetResult(conn_));
        else if (stepResult(head, PQgetResult(conn_)))
            // A lookup of a batch ends with no sync of its own to show that
            // the connection is sound: an error that ended the session is a
            // loss, as when the sync never comes.
            head.sessionEnded ? lost(oneLine(head.outcome.error)) : headEnded();
        if (state_ == State::Open && PQstatus(conn_) == CONNECTION_BAD)
            lost(connectionErrorText(conn_));
    }
    settle();
}

bool PostgresConnection::stepResult(Sent &sent, PGresult *raw) {
    const PostgresResult result(raw);
    const Step step = sent.steps[sent.step];
    if (!result) {
        // The end of a step.
        if (step == Step::Prepare && sent.name.isEmpty() && sent.parsed &&
            sent.outcome.error.isEmpty())
            sent.outcome.error =
                QStringLiteral("Only queries are accepted (SELECT, WITH, VALUES or TABLE)");
        if (++sent.step == sent.steps.size())
            return true;
        if (sent.steps[sent.step] == Step::Execute)
            PQsetSingleRowMode(conn_);
        return false;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    // Skipped by the database after an error ahead of it, up to the sync.
    if (status == PGRES_PIPELINE_ABORTED) {
        sent.skipped = true;
        return false;
    }
    auto recordError = [&] {
        sent.sessionEnded = sent.sessionEnded || endsSession(result.get());
        // The first failed step carries the error; the later ones were skipped.
        if (sent.outcome.error.isEmpty()) {
            sent.outcome.error = resultErrorText(conn_, result.get());
            sent.outcome.errorCode = postgresErrorCode(result.get());
        }
    };
    switch (step) {
    case Step::Prepare:
        sent.parsed = isOk(result.get());
        if (!sent.parsed)
            recordError();
        return false;
    case Step::Execute:
        if (status == PGRES_SINGLE_TUPLE) {
            sent.rowsCame = true;
            // Its station went: nothing of it is kept.
            if (!sent.request)
                return false;
            if (sent.outcome.result.columns.isEmpty()) {
                sent.outcome.result.columns = columnsOf(result.get());
                sent.budget->setColumns(sent.outcome.result.columns);
            }
            wire::Row row = rowOf(result.get());
            if (!sent.budget->addRow(row)) {
                answer(std::move(sent.request), failure(sent.budget->refusal()));
                // The rest of it is not read: cancelled with the connection.
                drop(true, droppedText());
                return false;
            }
            sent.outcome.result.rows.append(std::move(row));
        } else if (status == PGRES_TUPLES_OK) {
            sent.ran = true;
            if (sent.outcome.result.columns.isEmpty())
                sent.outcome.result.columns = columnsOf(result.get());
        } else {
            recordError();
        }
        return false;
    default:
        if (!isOk(result.get()))
            recordError();
        return false;
    }
}

void PostgresConnection::syncReached(PGresult *raw) {
    const PostgresResult sync(raw);
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQstatus(conn_) == CONNECTION_BAD)
        return lost(connectionErrorText(conn_));
    headEnded();
}

void PostgresConnection::headEnded() {
    Sent done = std::move(pipeline_.front());
    pipeline_.pop_front();
    roomMade_ = true;
    if (done.own() && !done.outcome.error.isEmpty()) {
        // The connection's own step failed: what state it is in is unknown.
        return drop(false, oneLine(done.outcome.error));
    }
    // A statement is kept once it ran; one that failed to run is dropped, and
    // the next request prepares it afresh.
    bool deallocate = false;
    if (!done.name.isEmpty() && !done.own()) {
        if (done.ran && done.prepares())
            prepared_.setReady(done.name);
        // Skipped for another's error, a statement kept from before stays.
        else if (!done.ran && !(done.skipped && !done.prepares()))
            deallocate = prepared_.forget(done.name) && done.parsed;
    }
    // Skipped for another's error: nothing of it ran, so it goes again.
    std::unique_ptr<PostgresRequest> again;
    if (done.request && done.skipped && done.outcome.error.isEmpty())
        again = std::move(done.request);
    if (done.request) {
        QueryOutcome outcome = std::move(done.outcome);
        outcome.ok = done.ran && outcome.error.isEmpty();
        if (!outcome.ok)
            outcome.result = {};
        answer(std::move(done.request), std::move(outcome));
    }
    const size_t first = pipeline_.size();
    if (deallocate) {
        closeBatch();
        Sent drop;
        drop.kind = Sent::Kind::Deallocate;
        drop.name = done.name;
        drop.steps = {Step::Deallocate, Step::Sync};
        pipeline_.push_back(std::move(drop));
    }
    if (pipeline_.empty())
        deadlineTimer_.stop();
    else if (first > 0)
        headStarted();
    if (!sendFrom(first))
        lost(connectionErrorText(conn_));
    else if (deallocate)
        flushOutput();
    if (!again)
        return;
    if (state_ == State::Open)
        return send(std::move(again));
    // Lost meanwhile: handed back unsent, as it never ran.
    again->job.inFlight->setOnAbandon(nullptr);
    again_.push_back(std::move(again));
}

void PostgresConnection::lost(const QString &error) {
    if (state_ == State::Open)
        return drop(false, error);
    close(false);
    if (opening_)
        answer(std::move(opening_),
               unopenedDatabase({DatabaseFault::Kind::Failed, oneLine(error)}));
}

void PostgresConnection::timedOut() {
    Sent &head = pipeline_.front();
    if (head.request)
        answer(std::move(head.request), failure(options_.noAnswerText()));
    drop(true, droppedText());
}

void PostgresConnection::abandon(PostgresRequest *request) {
    if (opening_.get() == request) {
        opener_->abandon();
        opener_.reset();
        state_ = State::Closed;
        roomMade_ = true;
        answer(std::move(opening_), stationWent());
        return settle();
    }
    const auto found = std::find_if(pipeline_.begin(), pipeline_.end(), [request](const Sent &s) {
        return s.request.get() == request;
    });
    if (found == pipeline_.end())
        return;
    const bool running = found == pipeline_.begin();
    answer(std::move(found->request), stationWent());
    // One waiting behind another still runs, unread: a cancel would reach
    // the statement running. The one running is cancelled with the
    // connection.
    if (running)
        drop(true, droppedText());
    settle();
}

void PostgresConnection::drop(bool cancel, const QString &error) {
    std::deque<Sent> held = std::move(pipeline_);
    pipeline_.clear();
    close(cancel);
    for (Sent &sent : held) {
        if (!sent.request)
            continue;
        // Read-only, and nothing of it reached the station: it may be sent
        // once more, on another connection, once.
        if (!sent.rowsCame && sent.request->attempt == 1) {
            sent.request->attempt = 2;
            sent.request->lostAfterOpening = openings;
            sent.request->deadline = sent.deadline;
            sent.request->job.inFlight->setOnAbandon(nullptr);
            again_.push_back(std::move(sent.request));
            continue;
        }
        QueryOutcome outcome = std::move(sent.outcome);
        outcome.ok = false;
        outcome.result = {};
        if (outcome.error.isEmpty())
            outcome.error = error;
        answer(std::move(sent.request), std::move(outcome));
    }
}

void PostgresConnection::close(bool cancel) {
    deadlineTimer_.stop();
    socket_.stop();
    flushPending_ = false;
    batchOpen_ = false;
    finishConnection(std::exchange(conn_, nullptr), cancel);
    prepared_.clear();
    state_ = State::Closed;
    roomMade_ = true;
}

void PostgresConnection::answer(std::unique_ptr<PostgresRequest> request, QueryOutcome outcome) {
    request->job.inFlight->setOnAbandon(nullptr);
    answers_.emplace_back(std::move(request), std::move(outcome));
    roomMade_ = true;
}

void PostgresConnection::settle() {
    // Handed back first: they go ahead of anything an answer lets in.
    if (!again_.empty())
        sendAgain_(std::exchange(again_, {}));
    const auto answers = std::exchange(answers_, {});
    for (const auto &[request, outcome] : answers)
        request->job.done(outcome);
    if (std::exchange(roomMade_, false))
        emit freed();
}

} // namespace apserver
