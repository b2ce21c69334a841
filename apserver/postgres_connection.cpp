#include "apserver/postgres_connection.h"

#include "apserver/database_state.h"
#include "apserver/logged_error.h"
#include "apserver/postgres_role_check.h"
#include "apserver/request_log.h"
#include "db/sql_text.h"

#include <algorithm>
#include <atomic>
#include <libpq-fe.h>
#include <thread>

namespace apserver {

namespace {

struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool isOk(const PGresult *r) {
    const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

QString connectionErrorText(PGconn *conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// "ERROR: relation "x" does not exist", with the detail and hint when the
// server gives them; the text the server wrote, without the position marker.
QString resultErrorText(PGconn *conn, const PGresult *result) {
    if (!result)
        return connectionErrorText(conn);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary)
        return QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    QString text = QStringLiteral("%1: %2").arg(QString::fromUtf8(severity ? severity : "ERROR"),
                                                QString::fromUtf8(primary));
    if (const char *detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
        text += QStringLiteral("\nDETAIL: ") + QString::fromUtf8(detail);
    if (const char *hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT))
        text += QStringLiteral("\nHINT: ") + QString::fromUtf8(hint);
    return text;
}

void readColumns(const PGresult *result, wire::QueryResult *out) {
    for (int c = 0; c < PQnfields(result); ++c)
        out->columns << QString::fromUtf8(PQfname(result, c));
}

wire::Row rowOf(const PGresult *result) {
    const int columns = PQnfields(result);
    wire::Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, 0, c))
            row.append(std::nullopt);
        else
            row.append(wire::textFromUtf8(
                QByteArrayView(PQgetvalue(result, 0, c), PQgetlength(result, 0, c))));
    }
    return row;
}

// libpq before 17 cancels only by waiting for the database, which may never
// answer: the wait happens on a thread of its own, which touches nothing else.
void cancelInBackground(PGconn *conn) {
    PGcancel *cancel = PQgetCancel(conn);
    if (!cancel)
        return;
    std::thread([cancel] {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
    }).detach();
}

// A database host that went away is noticed by TCP itself, unless the
// administrator chose otherwise in --db.
const std::pair<const char *, const char *> LinkDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};

// Past the statement time-out, the database gets this long to report it.
constexpr int GraceMs = 2000;
// A connect that found no database is tried again, after a growing pause.
constexpr int MaxConnectTries = 3;
constexpr int RetryPauseMs = 100;

// Connections opened so far, counted across the process.
std::atomic<quint64> openings{0};

QueryOutcome failure(const QString &error, const QString &code = {}) {
    QueryOutcome outcome;
    outcome.error = error;
    outcome.errorCode = code;
    return outcome;
}

} // namespace

const PreparedStatements::Entry *PreparedStatements::find(const QByteArray &text) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry &e) { return e.text == text; });
    return found == entries_.end() ? nullptr : &*found;
}

void PreparedStatements::setReady(const QByteArray &name) {
    for (Entry &e : entries_) {
        if (e.name == name)
            e.ready = true;
    }
}

bool PreparedStatements::forget(const QByteArray &name) {
    const auto kept = std::remove_if(entries_.begin(), entries_.end(),
                                     [&](const Entry &e) { return e.name == name; });
    const bool found = kept != entries_.end();
    entries_.erase(kept, entries_.end());
    return found;
}

PostgresText::PostgresText(const QString &sql)
    : text(plantdb::positionalToNumbered(sql).toUtf8()),
      // The read-only transaction stops writes to tables, but not COPY to a
      // server file or other commands a privileged role may run.
      execute(plantdb::isQuery(sql)) {}

PostgresRequest::PostgresRequest(QueryJob query, const PostgresText &sql)
    : text(sql.text), execute(sql.execute), job(std::move(query)) {
    for (const wire::Cell &p : job.params) {
        values.push_back(p ? p->toUtf8() : QByteArray());
        nulls.push_back(!p);
    }
}

PostgresConnection::PostgresConnection(const PostgresSettings &settings, SendAgain sendAgain,
                                       QObject *parent)
    : QObject(parent), settings_(settings), sendAgain_(std::move(sendAgain)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        switch (state_) {
        case State::Connecting:
            connectFailed(postgresConnectFault(conn_, settings_.spec, true));
            break;
        case State::Pausing:
            startConnect();
            break;
        case State::Configuring:
        case State::CheckingRole:
            setUpFailed({DatabaseFault::Kind::Failed, stopText()}, true);
            break;
        case State::Open:
            timedOut();
            break;
        case State::Closed:
            break;
        }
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
    close(state_ != State::Closed && !pipeline_.empty());
}

bool PostgresConnection::idleFor(const PostgresRequest &request) const {
    return state_ == State::Open && pipeline_.empty() && openingNumber_ > request.lostAfterOpening;
}

bool PostgresConnection::takesBehind(const PostgresRequest &request) const {
    return state_ == State::Open && openingNumber_ > request.lostAfterOpening &&
           request.goesBehindOthers() && int(pipeline_.size()) < MaxRequests &&
           std::none_of(pipeline_.begin(), pipeline_.end(),
                        [](const Sent &sent) { return sent.alone; });
}

void PostgresConnection::run(std::unique_ptr<PostgresRequest> request) {
    PostgresRequest *held = request.get();
    held->job.inFlight->setOnAbandon([this, held] { abandon(held); });
    if (state_ == State::Open) {
        send(std::move(request));
    } else {
        // The deadline covers the connect too.
        if (!held->deadline)
            held->deadline = newDeadline(false);
        opening_ = std::move(request);
        startConnect();
    }
    settle();
}

void PostgresConnection::startConnect() {
    close(false);
    state_ = State::Connecting;
    const auto settings = settings_.spec.postgresSettings(QStringLiteral("tessel-apserver"));
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const auto &[keyword, value] : settings) {
        keywords.push_back(keyword.constData());
        values.push_back(value.constData());
    }
    for (const auto &[keyword, value] : LinkDefaults) {
        const bool given =
            std::any_of(settings.begin(), settings.end(),
                        [keyword = keyword](const auto &s) { return s.first == keyword; });
        if (!given) {
            keywords.push_back(keyword);
            values.push_back(value);
        }
    }
    // Texts go both ways as UTF-8.
    keywords.push_back("client_encoding");
    values.push_back("UTF8");
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // libpq applies connect_timeout to each try (GSS, TLS, plain, each
    // address) when it waits itself: this bounds the whole, and never past
    // the request's own deadline.
    qint64 limitMs = 10000;
    for (const auto &[keyword, value] : settings) {
        if (keyword == "connect_timeout")
            limitMs = std::max(2, value.toInt()) * 1000LL;
    }
    if (!opening_->deadline->isForever())
        limitMs = std::min(limitMs, std::max<qint64>(0, opening_->deadline->remainingTime()));
    conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
    // A refused login's SQLSTATE shows only in verbose texts (database_fault.h).
    PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
        // From the event loop, as every other answer.
        const DatabaseFault fault = postgresConnectFault(conn_, settings_.spec, false);
        QMetaObject::invokeMethod(
            this,
            [this, fault] {
                if (state_ == State::Connecting)
                    connectFailed(fault);
                settle();
            },
            Qt::QueuedConnection);
        return;
    }
    connectWantsWrite_ = true;
    timer_.start(int(limitMs));
    watchSocket();
}

void PostgresConnection::pollConnect() {
    switch (PQconnectPoll(conn_)) {
    case PGRES_POLLING_OK: {
        PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
        PQsetnonblocking(conn_, 1);
        // No JIT: the recursive walk's estimate passes jit_above_cost on a
        // large plant, and compiling it costs tens of milliseconds for a few
        // rows. Dates in ISO form and bytes escaped: the cells' texts that the
        // station's files are written from.
        const QByteArray commands =
            "SET statement_timeout = " + QByteArray::number(settings_.statementTimeoutMs) +
            "; SET default_transaction_read_only = on; SET jit = off; SET datestyle = 'ISO'; "
            "SET bytea_output = escape";
        return sendCommands(commands, State::Configuring);
    }
    case PGRES_POLLING_FAILED:
        return connectFailed(postgresConnectFault(conn_, settings_.spec, false));
    case PGRES_POLLING_READING:
        connectWantsWrite_ = false;
        return watchSocket();
    default:
        connectWantsWrite_ = true;
        return watchSocket();
    }
}

void PostgresConnection::connectFailed(const DatabaseFault &fault) {
    close(false);
    // A host that is shutting down (a standby stopped, a failover) refuses
    // connects that, a moment later, reach another one.
    if (fault.kind == DatabaseFault::Kind::Unreachable &&
        ++opening_->connectTries < MaxConnectTries && !opening_->deadline->hasExpired()) {
        state_ = State::Pausing;
        timer_.start(RetryPauseMs * opening_->connectTries);
        return;
    }
    answer(std::move(opening_), unopenedDatabase(fault));
}

void PostgresConnection::sendCommands(const QByteArray &commands, State state) {
    state_ = state;
    commandError_.clear();
    if (opening_->deadline->isForever())
        timer_.stop();
    else
        timer_.start(int(std::max<qint64>(0, opening_->deadline->remainingTime())));
    if (PQsendQuery(conn_, commands.constData()) != 1)
        return lost(connectionErrorText(conn_));
    watchSocket();
    flushOutput();
}

void PostgresConnection::commandsDone() {
    const QString error = commandError_;
    if (state_ == State::Configuring) {
        if (!error.isEmpty())
            return setUpFailed({DatabaseFault::Kind::Failed, oneLine(error)});
        return sendCommands(PostgresRoleQuery, State::CheckingRole);
    }
    if (!error.isEmpty())
        return setUpFailed(roleFault_);
    opened();
}

void PostgresConnection::opened() {
    databaseOpened();
    if (PQenterPipelineMode(conn_) != 1)
        return lost(connectionErrorText(conn_));
    state_ = State::Open;
    openingNumber_ = ++openings;
    timer_.stop();
    roomMade_ = true;
    send(std::move(opening_));
}

void PostgresConnection::send(std::unique_ptr<PostgresRequest> request) {
    const size_t first = pipeline_.size();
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
            sent.prepares = true;
            prepared_.add(request->text, sent.name);
            sent.steps.push_back(Step::Prepare);
        } else if (kept->ready) {
            sent.name = kept->name;
            sent.parsed = true;
        }
    }
    if (request->execute)
        sent.steps.push_back(Step::Execute);
    sent.steps.push_back(Step::Sync);
    sent.budget.emplace(settings_.maxAnswer);
    sent.request = std::move(request);
    pipeline_.push_back(std::move(sent));
    if (ownTransaction) {
        // Rolled back at a sync point of its own, so that it also ends a
        // transaction an error left open; this also undoes a set_config() of
        // the session's read-only default.
        Sent rollback;
        rollback.own = true;
        rollback.alone = true;
        rollback.steps = {Step::Rollback, Step::Sync};
        pipeline_.push_back(std::move(rollback));
    }
    for (size_t i = first; i < pipeline_.size(); ++i) {
        if (!sendSteps(pipeline_[i]))
            return lost(connectionErrorText(conn_));
    }
    if (first == 0)
        headStarted();
    watchSocket();
    flushOutput();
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
    if (settings_.statementTimeoutMs > 0)
        return QDeadlineTimer(settings_.statementTimeoutMs + GraceMs);
    return own ? QDeadlineTimer(60000) : QDeadlineTimer(QDeadlineTimer::Forever);
}

void PostgresConnection::headStarted() {
    Sent &head = pipeline_.front();
    if (!head.deadline)
        head.deadline = newDeadline(head.own);
    if (head.deadline->isForever())
        timer_.stop();
    else
        timer_.start(int(std::max<qint64>(0, head.deadline->remainingTime())));
    // Row by row, so that no more than the answer's limit is ever held; a
    // later step is switched when the one before it ends.
    if (head.steps[head.step] == Step::Execute)
        PQsetSingleRowMode(conn_);
}

void PostgresConnection::watchSocket() {
    const qintptr socket = PQsocket(conn_);
    if (socket != watched_) {
        // The socket changes while libpq tries one host after another.
        for (auto *notifier : {&readable_, &writable_}) {
            if (*notifier) {
                (*notifier)->setEnabled(false);
                notifier->release()->deleteLater();
            }
        }
        watched_ = socket;
        if (socket < 0)
            return;
        readable_ = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
        connect(readable_.get(), &QSocketNotifier::activated, this,
                &PostgresConnection::readResults);
        writable_ = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, [this] {
            if (state_ == State::Connecting)
                pollConnect();
            else
                flushOutput();
            settle();
        });
    }
    if (!readable_)
        return;
    const bool connecting = state_ == State::Connecting;
    readable_->setEnabled(!connecting || !connectWantsWrite_);
    writable_->setEnabled(connecting ? connectWantsWrite_ : flushPending_);
}

void PostgresConnection::flushOutput() {
    if (!conn_)
        return;
    const int flushed = PQflush(conn_);
    if (flushed < 0)
        return lost(connectionErrorText(conn_));
    flushPending_ = flushed == 1;
    if (writable_)
        writable_->setEnabled(flushPending_);
}

void PostgresConnection::readResults() {
    if (state_ == State::Connecting) {
        pollConnect();
    } else if (conn_) {
        if (PQconsumeInput(conn_) != 1)
            lost(connectionErrorText(conn_));
        else if (state_ == State::Open)
            readPipeline();
        else
            readCommands();
    }
    settle();
}

void PostgresConnection::readCommands() {
    while (conn_ && !PQisBusy(conn_) &&
           (state_ == State::Configuring || state_ == State::CheckingRole)) {
        PGresult *result = PQgetResult(conn_);
        if (!result) {
            commandsDone();
            continue;
        }
        if (commandError_.isEmpty()) {
            if (state_ == State::CheckingRole) {
                if (!judgePostgresRole(result, settings_.acceptPrivilegedRole, &roleFault_))
                    commandError_ = roleFault_.detail;
            } else if (!isOk(result)) {
                commandError_ = resultErrorText(conn_, result);
            }
        }
        PQclear(result);
        if (PQstatus(conn_) == CONNECTION_BAD)
            return lost(connectionErrorText(conn_));
    }
}

void PostgresConnection::readPipeline() {
    // An idle connection the database ended is dropped; the next request
    // opens a fresh one.
    if (pipeline_.empty()) {
        if (PQstatus(conn_) == CONNECTION_BAD)
            close(false);
        return;
    }
    while (state_ == State::Open && !pipeline_.empty() && !PQisBusy(conn_)) {
        Sent &head = pipeline_.front();
        if (head.steps[head.step] == Step::Sync)
            syncReached(PQgetResult(conn_));
        else
            stepResult(head, PQgetResult(conn_));
        if (state_ == State::Open && PQstatus(conn_) == CONNECTION_BAD)
            return lost(connectionErrorText(conn_));
    }
}

void PostgresConnection::stepResult(Sent &sent, PGresult *raw) {
    const Result result(raw);
    const Step step = sent.steps[sent.step];
    if (!result) {
        // The end of a step.
        if (step == Step::Prepare && sent.name.isEmpty() && sent.parsed &&
            sent.outcome.error.isEmpty())
            sent.outcome.error =
                QStringLiteral("Only queries are accepted (SELECT, WITH, VALUES or TABLE)");
        ++sent.step;
        if (sent.steps[sent.step] == Step::Execute)
            PQsetSingleRowMode(conn_);
        return;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    auto recordError = [&] {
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
        return;
    case Step::Execute:
        if (status == PGRES_SINGLE_TUPLE) {
            sent.rowsCame = true;
            // Its station went: nothing of it is kept.
            if (!sent.request)
                return;
            if (sent.outcome.result.columns.isEmpty()) {
                readColumns(result.get(), &sent.outcome.result);
                sent.budget->setColumns(sent.outcome.result.columns);
            }
            wire::Row row = rowOf(result.get());
            if (!sent.budget->addRow(row)) {
                answer(std::move(sent.request), failure(sent.budget->refusal()));
                // The rest of it is not read: cancelled with the connection.
                return drop(true, droppedText());
            }
            sent.outcome.result.rows.append(std::move(row));
        } else if (status == PGRES_TUPLES_OK) {
            sent.ran = true;
            if (sent.outcome.result.columns.isEmpty())
                readColumns(result.get(), &sent.outcome.result);
        } else {
            recordError();
        }
        return;
    default:
        if (!isOk(result.get()))
            recordError();
        return;
    }
}

void PostgresConnection::syncReached(PGresult *raw) {
    const Result sync(raw);
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQstatus(conn_) == CONNECTION_BAD)
        return lost(connectionErrorText(conn_));
    Sent done = std::move(pipeline_.front());
    pipeline_.pop_front();
    roomMade_ = true;
    if (done.own && !done.outcome.error.isEmpty()) {
        // The connection's own step failed: what state it is in is unknown.
        return drop(false, oneLine(done.outcome.error));
    }
    // A statement is kept once it ran; one that failed to run is dropped, and
    // the next request prepares it afresh.
    bool deallocate = false;
    if (!done.name.isEmpty() && !done.own) {
        if (done.ran && done.prepares)
            prepared_.setReady(done.name);
        else if (!done.ran)
            deallocate = prepared_.forget(done.name) && done.parsed;
    }
    if (done.request) {
        QueryOutcome outcome = std::move(done.outcome);
        outcome.ok = done.ran && outcome.error.isEmpty();
        if (!outcome.ok)
            outcome.result = {};
        answer(std::move(done.request), std::move(outcome));
    }
    if (deallocate) {
        Sent drop;
        drop.own = true;
        drop.name = done.name;
        drop.steps = {Step::Deallocate, Step::Sync};
        pipeline_.push_back(std::move(drop));
        if (!sendSteps(pipeline_.back()))
            return lost(connectionErrorText(conn_));
        flushOutput();
    }
    if (pipeline_.empty())
        timer_.stop();
    else
        headStarted();
}

void PostgresConnection::lost(const QString &error) {
    switch (state_) {
    case State::Open:
        return drop(false, error);
    case State::Configuring:
    case State::CheckingRole:
        close(false);
        return answer(std::move(opening_),
                      unopenedDatabase({DatabaseFault::Kind::Failed, oneLine(error)}));
    default:
        close(false);
        if (opening_)
            answer(std::move(opening_), failure(error));
        return;
    }
}

void PostgresConnection::timedOut() {
    Sent &head = pipeline_.front();
    if (head.request)
        answer(std::move(head.request), failure(stopText()));
    drop(true, droppedText());
}

void PostgresConnection::abandon(PostgresRequest *request) {
    const QString gone = QStringLiteral("Statement cancelled: the station went");
    if (opening_.get() == request) {
        close(state_ == State::Configuring || state_ == State::CheckingRole);
        answer(std::move(opening_), failure(gone));
        return settle();
    }
    const auto found = std::find_if(pipeline_.begin(), pipeline_.end(), [request](const Sent &s) {
        return s.request.get() == request;
    });
    if (found == pipeline_.end())
        return;
    const bool running = found == pipeline_.begin();
    answer(std::move(found->request), failure(gone));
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

void PostgresConnection::setUpFailed(const DatabaseFault &fault, bool cancel) {
    close(cancel);
    answer(std::move(opening_), unopenedDatabase(fault));
}

void PostgresConnection::close(bool cancel) {
    timer_.stop();
    for (auto *notifier : {&readable_, &writable_}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
    }
    watched_ = -1;
    flushPending_ = false;
    if (conn_) {
        if (cancel)
            cancelInBackground(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
    }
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

QString PostgresConnection::stopText() const {
    return QStringLiteral("The database did not answer within %1 ms; the statement was "
                          "cancelled and the connection dropped")
        .arg(settings_.statementTimeoutMs + GraceMs);
}

QString PostgresConnection::droppedText() {
    return QStringLiteral("The database connection was dropped to cancel another request's "
                          "statement, after this request had been sent once more already");
}

} // namespace apserver
