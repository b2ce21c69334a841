/*
 * Opens one PostgreSQL connection without blocking the event loop, readies its session and hands
 * it to the opened_ callback, or reports a DatabaseFault through failed_. step_ drives it:
 * connecting, with short pauses between tries, then the session settings, then a check of the
 * role. Socket events and one shared timer move it on, and what each of them means depends on
 * step_. conn_ belongs to the opener until it is exchanged for null, either to be closed or to be
 * given away.
 */
#include "apserver/postgres/postgres_opener.h"

#include "apserver/postgres/postgres_fault.h"
#include "apserver/postgres/postgres_results.h"
#include "apserver/postgres/postgres_role_check.h"
#include "apserver/service/server_log.h"

#include <algorithm>
#include <libpq-fe.h>
#include <vector>

namespace apserver {

namespace {

// A database host that went away is noticed by TCP itself, unless the
// administrator chose otherwise in --db.
const std::pair<const char *, const char *> LinkDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};

// A connect that found no database is tried again, after a growing pause.
constexpr int MaxConnectTries = 3;
// Multiplied by the tries that failed so far: counting from 0, that is 100 ms after the first and
// 200 ms after the second; a third failure is reported.
constexpr int RetryPauseMs = 100;

} // namespace

PostgresOpener::PostgresOpener(const PostgresOptions &options, QDeadlineTimer deadline,
                               Opened opened, Failed failed, QObject *parent)
    : QObject(parent), options_(options), deadline_(deadline), opened_(std::move(opened)),
      failed_(std::move(failed)),
      socket_(
          this, [this] { socketReadable(); }, [this] { socketWritable(); }) {
    timer_.setSingleShot(true);
    // In Connecting the time limit covers one try, so connectFailed() may still start another. In
    // the last two steps the deadline itself has passed, and a command may be running on the
    // server, hence the cancel.
    connect(&timer_, &QTimer::timeout, this, [this] {
        switch (step_) {
        case Step::Connecting:
            return connectFailed(postgresConnectFault(conn_, options_.spec, true));
        case Step::Pausing:
            return startConnect();
        case Step::Configuring:
        case Step::CheckingRole:
            return fail({DatabaseFault::Kind::Failed, options_.noAnswerText()}, true);
        }
    });
    startConnect();
}

PostgresOpener::~PostgresOpener() {
    socket_.stop();
    finishConnection(conn_, false);
}

// Ends the attempt without calling either callback. Only the two command steps can have a
// statement to cancel.
void PostgresOpener::abandon() {
    timer_.stop();
    socket_.stop();
    finishConnection(std::exchange(conn_, nullptr),
                     step_ == Step::Configuring || step_ == Step::CheckingRole);
}

void PostgresOpener::socketReadable() {
    if (!conn_)
        return;
    if (step_ == Step::Connecting)
        pollConnect();
    else if (PQconsumeInput(conn_) != 1)
        fail({DatabaseFault::Kind::Failed, oneLine(connectionErrorText(conn_))});
    else
        readCommands();
}

void PostgresOpener::socketWritable() {
    if (!conn_)
        return;
    if (step_ == Step::Connecting)
        pollConnect();
    else
        flushOutput();
}

void PostgresOpener::startConnect() {
    socket_.stop();
    finishConnection(std::exchange(conn_, nullptr), false);
    step_ = Step::Connecting;
    // The vectors below hold bare pointers into these byte arrays, so settings must live until
    // libpq has read them in PQconnectStartParams.
    const auto settings = options_.spec.postgresSettings(QStringLiteral("tessel-apserver"));
    std::vector<const char *> keywords;
    std::vector<const char *> values;
    for (const auto &[keyword, value] : settings) {
        keywords.push_back(keyword.constData());
        values.push_back(value.constData());
    }
    for (const auto &[keyword, value] : LinkDefaults) {
        // libpq takes the last value of a repeated keyword, so appending a default unasked would
        // override the administrator's.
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
    // the deadline.
    qint64 limitMs = 10000;
    // connect_timeout=1 gives 2000 ms, as does 0 or a text that is no number; with 1500 ms left to
    // the deadline, the limit becomes 1500.
    for (const auto &[keyword, value] : settings) {
        if (keyword == "connect_timeout")
            limitMs = std::max(2, value.toInt()) * 1000LL;
    }
    if (!deadline_.isForever())
        limitMs = std::min(limitMs, std::max<qint64>(0, deadline_.remainingTime()));
    conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
    // A refused login's SQLSTATE shows only in verbose texts (postgres_fault.h).
    PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) {
        // From the event loop, as every other outcome.
        const DatabaseFault fault = postgresConnectFault(conn_, options_.spec, false);
        // A direct call would run failed_ inside the constructor. The fault is copied, and Qt
        // drops the call if the opener is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, fault] {
                if (step_ == Step::Connecting)
                    connectFailed(fault);
            },
            Qt::QueuedConnection);
        return;
    }
    // libpq asks that a connect just started be treated as if PQconnectPoll had last asked to
    // write.
    connectWantsWrite_ = true;
    timer_.start(int(limitMs));
    watchSocket();
}

// libpq may change sockets between polls, for instance for the next address, so the watch is set
// anew after each one.
void PostgresOpener::pollConnect() {
    switch (PQconnectPoll(conn_)) {
    case PGRES_POLLING_OK: {
        PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
        PQsetnonblocking(conn_, 1);
        // No JIT: the recursive walk's estimate passes jit_above_cost on a
        // large plant, and compiling it costs tens of milliseconds for a few
        // rows. Dates in ISO form and bytes escaped: the cells' texts that the
        // station's files are written from.
        const QByteArray commands =
            "SET statement_timeout = " + QByteArray::number(options_.statementTimeoutMs) +
            "; SET default_transaction_read_only = on; SET jit = off; SET datestyle = 'ISO'; "
            "SET bytea_output = escape";
        // The server runs the five SETs as one implicit transaction: if one is refused, none takes
        // effect and the rest are skipped.
        return sendCommands(commands, Step::Configuring);
    }
    case PGRES_POLLING_FAILED:
        return connectFailed(postgresConnectFault(conn_, options_.spec, false));
    case PGRES_POLLING_READING:
        connectWantsWrite_ = false;
        return watchSocket();
    default:
        connectWantsWrite_ = true;
        return watchSocket();
    }
}

// Takes a fault already built, since the connection its text comes from is closed here. A
// misconfiguration is reported at once, as another try would meet it again.
void PostgresOpener::connectFailed(const DatabaseFault &fault) {
    socket_.stop();
    finishConnection(std::exchange(conn_, nullptr), false);
    // A host that is shutting down (a standby stopped, a failover) refuses
    // connects that, a moment later, reach another one.
    if (fault.kind == DatabaseFault::Kind::Unreachable && ++connectTries_ < MaxConnectTries &&
        !deadline_.hasExpired()) {
        step_ = Step::Pausing;
        timer_.start(RetryPauseMs * connectTries_);
        return;
    }
    fail(fault);
}

void PostgresOpener::sendCommands(const QByteArray &commands, Step step) {
    step_ = step;
    commandError_.clear();
    // Replaces the connect's time limit, which would otherwise fire during the commands.
    if (deadline_.isForever())
        timer_.stop();
    else
        timer_.start(int(std::max<qint64>(0, deadline_.remainingTime())));
    if (PQsendQuery(conn_, commands.constData()) != 1)
        return fail({DatabaseFault::Kind::Failed, oneLine(connectionErrorText(conn_))});
    flushOutput();
}

// Keeps the first error but reads on to the null result, which ends the command; libpq accepts no
// new query before it.
void PostgresOpener::readCommands() {
    while (conn_ && !PQisBusy(conn_)) {
        PGresult *result = PQgetResult(conn_);
        if (!result)
            return commandsDone();
        if (commandError_.isEmpty()) {
            if (step_ == Step::CheckingRole) {
                if (!judgePostgresRole(result, options_.acceptPrivilegedRole, &roleFault_))
                    commandError_ = roleFault_.detail;
            } else if (!isOk(result)) {
                commandError_ = resultErrorText(conn_, result);
            }
        }
        PQclear(result);
        // After a lost connection the next result would be null too, and pass for the end of the
        // command.
        if (PQstatus(conn_) == CONNECTION_BAD)
            return fail({DatabaseFault::Kind::Failed, oneLine(connectionErrorText(conn_))});
    }
}

void PostgresOpener::commandsDone() {
    if (step_ == Step::Configuring) {
        if (!commandError_.isEmpty())
            return fail({DatabaseFault::Kind::Failed, oneLine(commandError_)});
        return sendCommands(PostgresRoleQuery, Step::CheckingRole);
    }
    if (!commandError_.isEmpty())
        return fail(roleFault_);
    timer_.stop();
    socket_.stop();
    // conn_ is null before the callback runs, so the destructor cannot close a connection that now
    // has another owner.
    opened_(std::exchange(conn_, nullptr));
}

void PostgresOpener::flushOutput() {
    const int flushed = PQflush(conn_);
    if (flushed < 0)
        return fail({DatabaseFault::Kind::Failed, oneLine(connectionErrorText(conn_))});
    // 1 means that the socket did not take everything; socketWritable() then flushes again.
    flushPending_ = flushed == 1;
    watchSocket();
}

// Writability is watched only while output waits: an idle socket is nearly always writable and
// would wake the loop without end.
void PostgresOpener::watchSocket() {
    if (step_ == Step::Connecting)
        socket_.watch(conn_, !connectWantsWrite_, connectWantsWrite_);
    else
        socket_.watch(conn_, true, flushPending_);
}

void PostgresOpener::fail(const DatabaseFault &fault, bool cancel) {
    timer_.stop();
    socket_.stop();
    finishConnection(std::exchange(conn_, nullptr), cancel);
    failed_(fault);
}

} // namespace apserver
