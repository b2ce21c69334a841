#include "apserver/postgres_connection.h"

#include "apserver/database_state.h"
#include "apserver/logged_error.h"
#include "apserver/postgres_role_check.h"
#include "apserver/request_log.h"
#include "db/sql_text.h"

#include <algorithm>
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
            row.append(QString::fromUtf8(PQgetvalue(result, 0, c), PQgetlength(result, 0, c)));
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

void PreparedStatements::forget(const QByteArray &text) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry &e) { return e.text == text; }),
                   entries_.end());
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

PostgresConnection::PostgresConnection(const PostgresSettings &settings, QObject *parent)
    : QObject(parent), settings_(settings) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        switch (state_) {
        case State::Connecting:
            return connectFailed(postgresConnectFault(conn_, settings_.spec, true));
        case State::Pausing:
            return startConnect();
        case State::Configuring:
        case State::CheckingRole:
            return setUpFailed({DatabaseFault::Kind::Failed, stopText()}, true);
        case State::Running:
            close(true);
            return answer(failure(stopText()));
        case State::CleaningUp:
            close(true);
            emit freed();
            return;
        case State::Closed:
        case State::Idle:
            return;
        }
    });
}

PostgresConnection::~PostgresConnection() {
    close(state_ != State::Idle && state_ != State::Closed);
}

void PostgresConnection::run(std::unique_ptr<PostgresRequest> request) {
    request_ = std::move(request);
    request_->deadline = settings_.statementTimeoutMs > 0
                             ? QDeadlineTimer(settings_.statementTimeoutMs + GraceMs)
                             : QDeadlineTimer(QDeadlineTimer::Forever);
    request_->job.inFlight->setOnAbandon([this] { abandon(); });
    if (state_ == State::Idle)
        sendPipeline();
    else
        startConnect();
}

void PostgresConnection::abandon() {
    if (!request_)
        return;
    close(state_ == State::Configuring || state_ == State::CheckingRole ||
          state_ == State::Running);
    answer(failure(QStringLiteral("Statement cancelled: the station went")));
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
    if (!request_->deadline.isForever())
        limitMs = std::min(limitMs, std::max<qint64>(0, request_->deadline.remainingTime()));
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
        // rows. Dates and bytes come out as they did through Qt's driver.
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
        ++request_->connectTries < MaxConnectTries && !request_->deadline.hasExpired()) {
        state_ = State::Pausing;
        timer_.start(RetryPauseMs * request_->connectTries);
        return;
    }
    answer(unopenedDatabase(fault));
}

void PostgresConnection::sendCommands(const QByteArray &commands, State state) {
    state_ = state;
    commandError_.clear();
    if (state == State::CleaningUp)
        timer_.start(settings_.statementTimeoutMs > 0 ? settings_.statementTimeoutMs + GraceMs
                                                      : 60000);
    else if (request_->deadline.isForever())
        timer_.stop();
    else
        timer_.start(int(std::max<qint64>(0, request_->deadline.remainingTime())));
    if (PQsendQuery(conn_, commands.constData()) != 1)
        return lost(connectionErrorText(conn_));
    watchSocket();
    flushOutput();
}

void PostgresConnection::commandsDone() {
    const QString error = commandError_;
    switch (state_) {
    case State::Configuring:
        if (!error.isEmpty())
            return setUpFailed({DatabaseFault::Kind::Failed, oneLine(error)});
        return sendCommands(PostgresRoleQuery, State::CheckingRole);
    case State::CheckingRole:
        if (!error.isEmpty())
            return setUpFailed(roleFault_);
        databaseOpened();
        return sendPipeline();
    case State::CleaningUp:
        if (error.isEmpty()) {
            state_ = State::Idle;
            timer_.stop();
        } else {
            close(false);
        }
        if (!busy())
            emit freed();
        return;
    default:
        return;
    }
}

void PostgresConnection::sendPipeline() {
    state_ = State::Running;
    PostgresRequest &request = *request_;
    // The extended protocol gives every value as text. A query is kept
    // prepared by name; anything else is only parsed, into the unnamed
    // statement, so that the database's own text answers a syntax error or a
    // second statement, and is never run.
    const PreparedStatements::Entry *known =
        request.execute ? prepared_.find(request.text) : nullptr;
    known_ = known != nullptr;
    name_ = known ? known->name : request.execute ? prepared_.newName() : QByteArray();
    const bool forgetAll = request.execute && !known && prepared_.full();
    // The station's own texts read, and cannot change a setting: they run in
    // the implicit transaction, read-only by the session's default. Any other
    // text gets a transaction of its own that is rolled back, which also
    // undoes a set_config() of the session's default.
    const bool ownTransaction = !request.job.stationText;
    steps_.clear();
    if (ownTransaction)
        steps_.push_back(Step::Begin);
    if (forgetAll)
        steps_.push_back(Step::ForgetAll);
    if (!known)
        steps_.push_back(Step::Prepare);
    if (request.execute)
        steps_.push_back(Step::Execute);
    if (ownTransaction)
        steps_.push_back(Step::Rollback);
    steps_.push_back(Step::Sync);
    step_ = 0;
    parsed_ = known_;
    ran_ = false;
    rowsCame_ = false;
    outcome_ = {};
    budget_ = std::make_unique<AnswerBudget>(settings_.maxAnswer);

    std::vector<const char *> values;
    for (size_t i = 0; i < request.values.size(); ++i)
        values.push_back(request.nulls[i] ? nullptr : request.values[i].constData());
    const int count = int(values.size());
    auto send = [this](const char *command) {
        return PQsendQueryParams(conn_, command, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    const bool sent =
        PQenterPipelineMode(conn_) == 1 && (!ownTransaction || send("BEGIN READ ONLY")) &&
        (!forgetAll || send("DEALLOCATE ALL")) &&
        (known ||
         PQsendPrepare(conn_, name_.constData(), request.text.constData(), count, nullptr) == 1) &&
        (!request.execute || PQsendQueryPrepared(conn_, name_.constData(), count, values.data(),
                                                 nullptr, nullptr, 0) == 1) &&
        (!ownTransaction || send("ROLLBACK")) && PQpipelineSync(conn_) == 1;
    if (!sent)
        return lost(connectionErrorText(conn_));
    // Row by row, so that no more than the answer's limit is ever held; a
    // later step is switched when the one before it ends.
    if (steps_.front() == Step::Execute)
        PQsetSingleRowMode(conn_);
    if (request.deadline.isForever())
        timer_.stop();
    else
        timer_.start(int(std::max<qint64>(0, request.deadline.remainingTime())));
    watchSocket();
    flushOutput();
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
    if (state_ == State::Connecting)
        return pollConnect();
    if (!conn_)
        return;
    if (PQconsumeInput(conn_) != 1)
        return lost(connectionErrorText(conn_));
    // An idle connection the database ended is dropped; the next request
    // opens a fresh one.
    if (state_ == State::Idle || state_ == State::Closed) {
        if (PQstatus(conn_) == CONNECTION_BAD)
            close(false);
        return;
    }
    while (conn_ && !PQisBusy(conn_)) {
        PGresult *result = PQgetResult(conn_);
        switch (state_) {
        case State::Configuring:
        case State::CheckingRole:
        case State::CleaningUp:
            if (!result) {
                commandsDone();
                break;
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
            break;
        case State::Running:
            if (steps_[step_] == Step::Sync)
                pipelineDone(result);
            else
                pipelineResult(result);
            break;
        default:
            PQclear(result);
            return;
        }
        if (state_ == State::Idle || state_ == State::Closed)
            return;
        if (conn_ && PQstatus(conn_) == CONNECTION_BAD)
            return lost(connectionErrorText(conn_));
    }
}

void PostgresConnection::pipelineResult(PGresult *raw) {
    const Result result(raw);
    const Step step = steps_[step_];
    if (!result) {
        // The end of a step.
        if (step == Step::Prepare && parsed_ && !request_->execute && outcome_.error.isEmpty())
            outcome_.error =
                QStringLiteral("Only queries are accepted (SELECT, WITH, VALUES or TABLE)");
        ++step_;
        if (steps_[step_] == Step::Execute)
            PQsetSingleRowMode(conn_);
        return;
    }
    const ExecStatusType status = PQresultStatus(result.get());
    auto recordError = [&] {
        // The first failed step carries the error; the later ones were skipped.
        if (outcome_.error.isEmpty()) {
            outcome_.error = resultErrorText(conn_, result.get());
            outcome_.errorCode = postgresErrorCode(result.get());
        }
    };
    switch (step) {
    case Step::ForgetAll:
        if (isOk(result.get()))
            prepared_.clear();
        else
            recordError();
        return;
    case Step::Prepare:
        parsed_ = isOk(result.get());
        if (!parsed_)
            recordError();
        return;
    case Step::Execute:
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
            if (outcome_.result.columns.isEmpty()) {
                readColumns(result.get(), &outcome_.result);
                budget_->setColumns(outcome_.result.columns);
            }
            ran_ = status == PGRES_TUPLES_OK;
        }
        if (status == PGRES_SINGLE_TUPLE) {
            rowsCame_ = true;
            wire::Row row = rowOf(result.get());
            if (!budget_->addRow(row)) {
                close(true);
                return answer(failure(budget_->refusal()));
            }
            outcome_.result.rows.append(std::move(row));
        } else if (status != PGRES_TUPLES_OK) {
            recordError();
        }
        return;
    default:
        if (!isOk(result.get()))
            recordError();
        return;
    }
}

void PostgresConnection::pipelineDone(PGresult *raw) {
    const Result sync(raw);
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQstatus(conn_) == CONNECTION_BAD || PQexitPipelineMode(conn_) != 1)
        return lost(connectionErrorText(conn_));
    timer_.stop();
    QueryOutcome outcome = std::move(outcome_);
    outcome_ = {};
    outcome.ok = ran_ && outcome.error.isEmpty();
    if (!outcome.ok)
        outcome.result = {};
    const PostgresRequest &request = *request_;
    // A statement that failed to run is not kept: the next request prepares it afresh.
    const bool stale = request.execute && !ran_ && parsed_;
    if (ran_ && !known_)
        prepared_.keep(request.text, name_);
    if (stale && known_)
        prepared_.forget(request.text);
    // Every request runs read-only and is rolled back, which also undoes any
    // SET; after an error the database skips the rest up to the sync, the
    // transaction stays open in its failed state, and a separate ROLLBACK ends it.
    QByteArray cleanup;
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE)
        cleanup = "ROLLBACK;";
    if (stale)
        cleanup += "DEALLOCATE " + name_;
    if (cleanup.isEmpty())
        state_ = State::Idle;
    else
        sendCommands(cleanup, State::CleaningUp);
    if (request_)
        answer(outcome);
}

void PostgresConnection::lost(const QString &error) {
    const State was = state_;
    close(false);
    if (was == State::CleaningUp || !request_) {
        if (!busy())
            emit freed();
        return;
    }
    if (was == State::Running) {
        // Lost before any row came: the request is read-only, so it may be
        // sent once more on a new connection, once.
        if (!rowsCame_ && request_->attempt == 1) {
            request_->attempt = 2;
            return startConnect();
        }
        QueryOutcome outcome = std::move(outcome_);
        outcome_ = {};
        outcome.ok = false;
        outcome.result = {};
        if (outcome.error.isEmpty())
            outcome.error = error;
        return answer(outcome);
    }
    if (was == State::Configuring || was == State::CheckingRole)
        return answer(unopenedDatabase({DatabaseFault::Kind::Failed, oneLine(error)}));
    answer(failure(error));
}

void PostgresConnection::setUpFailed(const DatabaseFault &fault, bool cancel) {
    close(cancel);
    answer(unopenedDatabase(fault));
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
}

void PostgresConnection::answer(const QueryOutcome &outcome) {
    const std::unique_ptr<PostgresRequest> request = std::move(request_);
    request->job.inFlight->setOnAbandon(nullptr);
    request->job.done(outcome);
    if (!busy())
        emit freed();
}

QString PostgresConnection::stopText() const {
    return QStringLiteral("The database did not answer within %1 ms; the statement was "
                          "cancelled and the connection dropped")
        .arg(settings_.statementTimeoutMs + GraceMs);
}

} // namespace apserver
