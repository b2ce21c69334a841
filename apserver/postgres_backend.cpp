#include "apserver/postgres_backend.h"

#include "apserver/answer_budget.h"
#include "apserver/database_state.h"
#include "apserver/logged_error.h"
#include "apserver/postgres_role_check.h"
#include "db/sql_text.h"

#include <QThread>
#include <algorithm>
#include <libpq-fe.h>
#include <memory>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace apserver {

namespace {

struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool isOk(const Result &r) {
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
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

// True when the socket is ready to read (or write) within timeoutMs.
bool waitReady(int socket, bool write, int timeoutMs) {
#ifdef Q_OS_WIN
    WSAPOLLFD entry{SOCKET(socket), short(write ? POLLWRNORM : POLLRDNORM), 0};
    return WSAPoll(&entry, 1, timeoutMs) > 0;
#else
    pollfd entry{socket, short(write ? POLLOUT : POLLIN), 0};
    return poll(&entry, 1, timeoutMs) > 0;
#endif
}

bool waitReadable(int socket, int timeoutMs) {
    return waitReady(socket, false, timeoutMs);
}

// libpq before 17 cancels only by waiting for the database, which may never
// answer: the wait happens on a thread of its own.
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

PostgresBackend::PostgresBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs,
                                 qint64 maxAnswer, bool acceptPrivilegedRole)
    : spec_(spec), statementTimeoutMs_(statementTimeoutMs), maxAnswer_(maxAnswer),
      acceptPrivilegedRole_(acceptPrivilegedRole) {}

PostgresBackend::~PostgresBackend() {
    closeConnection();
}

void PostgresBackend::closeConnection() {
    prepared_.clear();
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

bool PostgresBackend::ensureOpen(DatabaseFault *fault) {
    if (conn_)
        return true;
    prepared_.clear();
    const auto settings = spec_.postgresSettings(QStringLiteral("tessel-apserver"));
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
    // address) when it waits itself: this waits for the whole, and never past
    // the request's own deadline.
    int connectTimeoutS = 10;
    for (const auto &[keyword, value] : settings) {
        if (keyword == "connect_timeout")
            connectTimeoutS = std::max(2, value.toInt());
    }
    QDeadlineTimer connectDeadline(qint64(connectTimeoutS) * 1000);
    if (deadline_.deadlineNSecs() < connectDeadline.deadlineNSecs())
        connectDeadline = deadline_;
    conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
    // A refused login's SQLSTATE shows only in verbose texts (database_fault.h).
    PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (conn_ && PQstatus(conn_) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
           polling != PGRES_POLLING_FAILED && !connectDeadline.hasExpired() &&
           !(abandoned_ && abandoned_->load())) {
        const int slice = int(std::min<qint64>(connectDeadline.remainingTime(), 100));
        if (waitReady(PQsocket(conn_), polling == PGRES_POLLING_WRITING, slice))
            polling = PQconnectPoll(conn_);
    }
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const bool timedOut =
            conn_ && polling != PGRES_POLLING_FAILED && PQstatus(conn_) != CONNECTION_BAD;
        *fault = postgresConnectFault(conn_, spec_, timedOut);
        closeConnection();
        return false;
    }
    PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
    // No JIT: the recursive walk's estimate passes jit_above_cost on a large
    // plant, and compiling it costs tens of milliseconds for a few rows. Dates
    // and bytes come out as they did through Qt's driver.
    const QByteArray settingsSql =
        "SET statement_timeout = " + QByteArray::number(statementTimeoutMs_) +
        "; SET jit = off; SET datestyle = 'ISO'; SET bytea_output = escape";
    QString error;
    const bool set = runCommands(settingsSql.constData(), &error);
    if (!set)
        *fault = {DatabaseFault::Kind::Failed, error};
    if (!set || !checkPostgresRole(conn_, acceptPrivilegedRole_, fault)) {
        if (stop_ != Stop::None)
            cancelInBackground(conn_);
        closeConnection();
        return false;
    }
    return true;
}

PGresult *PostgresBackend::nextResult() {
    // A lost link is never busy: PQgetResult reports it.
    while (PQisBusy(conn_) && PQstatus(conn_) != CONNECTION_BAD && PQsocket(conn_) >= 0) {
        if (abandoned_ && abandoned_->load()) {
            stop_ = Stop::Abandoned;
            return nullptr;
        }
        if (deadline_.hasExpired()) {
            stop_ = Stop::TimedOut;
            return nullptr;
        }
        // Woken now and then to see whether the station is still there.
        const int slice = int(std::min<qint64>(deadline_.remainingTime(), 100));
        if (waitReadable(PQsocket(conn_), slice < 0 ? 100 : slice) && PQconsumeInput(conn_) != 1)
            break; // a lost link: PQgetResult reports it
    }
    return PQgetResult(conn_);
}

bool PostgresBackend::runCommands(const char *commands, QString *error) {
    if (PQsendQuery(conn_, commands) != 1) {
        *error = connectionErrorText(conn_);
        return false;
    }
    bool ok = true;
    while (Result result{nextResult()}) {
        if (ok && PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            *error = resultErrorText(conn_, result.get());
            ok = false;
        }
        if (PQstatus(conn_) == CONNECTION_BAD)
            break;
    }
    if (stop_ != Stop::None) {
        *error = stopText();
        return false;
    }
    return ok && PQstatus(conn_) != CONNECTION_BAD;
}

QString PostgresBackend::stopText() const {
    if (stop_ == Stop::Abandoned)
        return QStringLiteral("Statement cancelled: the station went");
    return QStringLiteral("The database did not answer within %1 ms; the statement was "
                          "cancelled and the connection dropped")
        .arg(statementTimeoutMs_ + GraceMs);
}

PostgresBackend::Attempt PostgresBackend::abandonConnection(const QString &error) {
    cancelInBackground(conn_);
    closeConnection();
    Attempt attempt;
    attempt.outcome.error = error;
    return attempt;
}

QueryOutcome PostgresBackend::run(const QString &sql, const QList<wire::Cell> &params,
                                  const std::atomic<bool> *abandoned) {
    deadline_ = statementTimeoutMs_ > 0 ? QDeadlineTimer(statementTimeoutMs_ + GraceMs)
                                        : QDeadlineTimer(QDeadlineTimer::Forever);
    abandoned_ = abandoned;
    stop_ = Stop::None;
    const QByteArray text = plantdb::positionalToNumbered(sql).toUtf8();
    std::vector<QByteArray> values;
    std::vector<const char *> pointers;
    values.reserve(params.size());
    for (const wire::Cell &p : params) {
        values.push_back(p ? p->toUtf8() : QByteArray());
        pointers.push_back(p ? values.back().constData() : nullptr);
    }
    // The read-only transaction stops writes to tables, but not COPY to a
    // server file or other commands a privileged role may run.
    const bool query = plantdb::isQuery(sql);

    // A connection lost before any row came (a restarted server, a failover)
    // is reopened and the request sent once more, once.
    int connectTries = 0;
    for (int attempt = 1;; ++attempt) {
        DatabaseFault fault;
        while (!ensureOpen(&fault)) {
            // A host that is shutting down (a standby stopped, a failover)
            // refuses connects that, a moment later, reach another one.
            if (fault.kind != DatabaseFault::Kind::Unreachable ||
                ++connectTries >= MaxConnectTries || deadline_.hasExpired() ||
                (abandoned_ && abandoned_->load()))
                return unopenedDatabase(fault);
            QThread::msleep(RetryPauseMs * connectTries);
        }
        databaseOpened();
        Attempt result = runPipeline(text, query, pointers);
        if (!result.lostBeforeRows || attempt == 2)
            return result.outcome;
    }
}

// The request's steps go out together and their results are read in order.
// Every request runs read-only and is rolled back, which also undoes any SET;
// after an error the server skips the rest up to the sync, the transaction
// stays open in its failed state, and a separate ROLLBACK ends it.
PostgresBackend::Attempt PostgresBackend::runPipeline(const QByteArray &text, bool execute,
                                                      const std::vector<const char *> &values) {
    // The extended protocol gives every value as text. A query is kept
    // prepared by name; anything else is only parsed, into the unnamed
    // statement, so that the database's own text answers a syntax error or a
    // second statement, and is never run.
    Steps steps;
    steps.text = text;
    steps.execute = execute;
    steps.known = execute ? prepared_.find(text) : nullptr;
    steps.name = steps.known ? steps.known->name : execute ? prepared_.newName() : QByteArray();
    steps.forgetAll = execute && !steps.known && prepared_.full();

    if (!sendPipeline(steps, values)) {
        Attempt attempt;
        attempt.outcome.error = connectionErrorText(conn_);
        attempt.lostBeforeRows = PQstatus(conn_) == CONNECTION_BAD;
        closeConnection();
        return attempt;
    }
    return readPipeline(steps);
}

bool PostgresBackend::sendPipeline(const Steps &steps, const std::vector<const char *> &values) {
    const int count = int(values.size());
    auto send = [this](const char *command) {
        return PQsendQueryParams(conn_, command, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    return PQenterPipelineMode(conn_) == 1 && send("BEGIN READ ONLY") &&
           (!steps.forgetAll || send("DEALLOCATE ALL")) &&
           (steps.known || PQsendPrepare(conn_, steps.name.constData(), steps.text.constData(),
                                         count, nullptr) == 1) &&
           (!steps.execute || PQsendQueryPrepared(conn_, steps.name.constData(), count,
                                                  values.data(), nullptr, nullptr, 0) == 1) &&
           send("ROLLBACK") && PQpipelineSync(conn_) == 1;
}

PostgresBackend::Attempt PostgresBackend::readPipeline(const Steps &steps) {
    Attempt attempt;
    QueryOutcome &outcome = attempt.outcome;
    // The first failed step carries the error; the later ones were skipped.
    auto step = [&] {
        Result result(nextResult());
        // Read up to the NULL that ends the step; a lost link ends it too.
        while (result && PQstatus(conn_) != CONNECTION_BAD) {
            Result rest(nextResult());
            if (!rest)
                break;
        }
        if (stop_ == Stop::None && !isOk(result) && outcome.error.isEmpty()) {
            outcome.error = resultErrorText(conn_, result.get());
            outcome.errorCode = postgresErrorCode(result.get());
        }
        return result;
    };
    step(); // BEGIN
    if (steps.forgetAll && isOk(step()))
        prepared_.clear();
    const bool parsed = steps.known || isOk(step());
    if (stop_ != Stop::None)
        return abandonConnection(stopText());
    if (parsed && !steps.execute && outcome.error.isEmpty())
        outcome.error = QStringLiteral("Only queries are accepted (SELECT, WITH, VALUES or TABLE)");

    // Row by row, so that no more than the answer's limit is ever held.
    bool ran = false;
    bool rowsCame = false;
    if (steps.execute) {
        PQsetSingleRowMode(conn_);
        AnswerBudget budget(maxAnswer_);
        while (Result result{nextResult()}) {
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                if (outcome.result.columns.isEmpty())
                    readColumns(result.get(), &outcome.result);
                ran = status == PGRES_TUPLES_OK;
            }
            if (status == PGRES_SINGLE_TUPLE) {
                rowsCame = true;
                wire::Row row = rowOf(result.get());
                if (!budget.addRow(row))
                    return abandonConnection(budget.refusal());
                outcome.result.rows.append(std::move(row));
            } else if (status != PGRES_TUPLES_OK && outcome.error.isEmpty()) {
                outcome.error = resultErrorText(conn_, result.get());
                outcome.errorCode = postgresErrorCode(result.get());
            }
            if (PQstatus(conn_) == CONNECTION_BAD)
                break;
        }
        if (stop_ != Stop::None)
            return abandonConnection(stopText());
    }
    step(); // ROLLBACK
    const Result sync(nextResult());
    if (stop_ != Stop::None)
        return abandonConnection(stopText());

    if (ran && outcome.error.isEmpty())
        outcome.ok = true;
    else
        outcome.result = {};
    // A statement that failed to run is not kept: the next request prepares it afresh.
    const bool stale = steps.execute && !ran && parsed;
    if (ran && !steps.known)
        prepared_.keep(steps.text, steps.name);
    if (stale && steps.known)
        prepared_.forget(steps.text);

    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQstatus(conn_) == CONNECTION_BAD || PQexitPipelineMode(conn_) != 1) {
        // Lost mid-request: report it, reconnect on the next request.
        attempt.lostBeforeRows = !rowsCame && PQstatus(conn_) == CONNECTION_BAD;
        if (outcome.error.isEmpty())
            outcome.error = connectionErrorText(conn_);
        outcome.ok = false;
        outcome.result = {};
        closeConnection();
        return attempt;
    }
    cleanUp(stale ? steps.name : QByteArray());
    return attempt;
}

void PostgresBackend::cleanUp(const QByteArray &staleName) {
    QByteArray cleanup;
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE)
        cleanup = "ROLLBACK;";
    if (!staleName.isEmpty())
        cleanup += "DEALLOCATE " + staleName;
    QString cleanupError;
    if (!cleanup.isEmpty() && !runCommands(cleanup.constData(), &cleanupError)) {
        if (stop_ != Stop::None)
            cancelInBackground(conn_);
        closeConnection();
    }
}

} // namespace apserver
