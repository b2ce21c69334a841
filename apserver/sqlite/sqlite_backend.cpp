#include "apserver/sqlite/sqlite_backend.h"

#include "apserver/requests/answer_budget.h"
#include "apserver/requests/database_state.h"
#include "apserver/sqlite/sqlite_file_check.h"
#include "db/plant_db.h"
#include "db/sql_text.h"

#include <QFile>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <iterator>
#include <sqlite3.h>
#include <sys/stat.h>

namespace apserver {

namespace {

// Everything a plain SELECT needs, and nothing else: no writes, no DDL, no
// ATTACH, no PRAGMA, no transaction control.
int authorizeReadOnly(void *, int action, const char *, const char *, const char *, const char *) {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

constexpr qsizetype MaxPlaceholders = 1000;

int stopAtDeadline(void *stop) {
    const auto *s = static_cast<const SqliteBackend::Stop *>(stop);
    return s->deadline.hasExpired() || (s->abandoned && s->abandoned->load()) ? 1 : 0;
}

// SQLite's own text when it has one, else Qt's.
QString errorText(const QSqlError &error) {
    const QString database = error.databaseText().trimmed();
    if (!database.isEmpty() && database != QLatin1String("not an error"))
        return database;
    return error.driverText().trimmed();
}

// A cell as the station reads it: numbers written the way Qt writes them.
wire::Cell cellOf(sqlite3_stmt *statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_INTEGER:
        return QString::number(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return QString::number(sqlite3_column_double(statement, column), 'g',
                               QLocale::FloatingPointShortest);
    case SQLITE_BLOB:
        return wire::textFromUtf8(
            QByteArrayView(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                           sqlite3_column_bytes(statement, column)));
    default:
        return wire::textFromUtf8(
            QByteArrayView(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                           sqlite3_column_bytes(statement, column)));
    }
}

// What the log keeps of SQLite's error instead of its text, which may quote
// a value a station sent: "SQLITE_MISMATCH", the name of the result code.
// Empty for a negative code, a refusal of the server's own.
QString sqliteErrorCode(int code) {
    if (code < 0)
        return {};
    // SQLite names its result codes only in its header: the primary ones.
    static const char *const names[] = {
        "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
        "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
        "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
        "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
        "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
        "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
        "SQLITE_FORMAT",   "SQLITE_RANGE",     "SQLITE_NOTADB",   "SQLITE_NOTICE",
        "SQLITE_WARNING"};
    static_assert(SQLITE_WARNING == 28, "the table follows SQLite's numbering");
    const int primary = code & 0xff;
    if (primary >= 0 && primary < int(std::size(names)))
        return QString::fromLatin1(names[primary]);
    return QStringLiteral("SQLite error %1").arg(code);
}

} // namespace

SqliteBackend::SqliteBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs,
                             qint64 maxAnswer, QString connectionName, int busyTimeoutMs)
    : spec_(spec), statementTimeoutMs_(statementTimeoutMs), maxAnswer_(maxAnswer),
      connectionName_(std::move(connectionName)), busyTimeoutMs_(busyTimeoutMs) {}

SqliteBackend::~SqliteBackend() {
    close();
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

void SqliteBackend::close() {
    // Qt's close fails while a statement of its connection is still open.
    finalizeStatements();
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::database(connectionName_, false).close();
    handle_ = nullptr;
}

bool SqliteBackend::pathNamesOpenFile() const {
    struct stat file;
    return ::stat(QFile::encodeName(spec_.path).constData(), &file) == 0 &&
           quint64(file.st_dev) == device_ && quint64(file.st_ino) == inode_;
}

void SqliteBackend::finalizeStatements() {
    for (sqlite3_stmt *statement : std::as_const(prepared_))
        sqlite3_finalize(statement);
    prepared_.clear();
}

bool SqliteBackend::ensureOpen(QString *error) {
    if (handle_)
        return true;
    QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                          ? QSqlDatabase::database(connectionName_, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db.setDatabaseName(spec_.path);
    db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs_));
    if (!db.open()) {
        *error = errorText(db.lastError());
        return false;
    }
    QSqlQuery pragma(db);
    if (!pragma.exec(QStringLiteral("PRAGMA query_only = 1"))) {
        *error = errorText(pragma.lastError());
        db.close();
        return false;
    }
    sqlite3 *handle = nullptr;
    try {
        handle = plantdb::sqliteHandle(db);
        plantdb::registerSqliteFunctions(db);
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
        db.close();
        return false;
    }
    sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(handle, authorizeReadOnly, nullptr);
    sqlite3_progress_handler(handle, 1000, stopAtDeadline, &stop_);
    struct stat file;
    if (::stat(QFile::encodeName(spec_.path).constData(), &file) == 0) {
        device_ = quint64(file.st_dev);
        inode_ = quint64(file.st_ino);
    }
    handle_ = handle;
    databaseOpened();
    return true;
}

// Statements run through SQLite's own interface, not QSqlQuery: Qt converts
// every cell to UTF-16 and into a QVariant first, which cost a fifth of the
// engine's own work on an assembly lookup.
QueryOutcome SqliteBackend::run(const QString &sql, const QList<wire::Cell> &params,
                                const std::atomic<bool> *abandoned) {
    QueryOutcome outcome;
    // One stat() a request: what a plant did to the file shows on the next
    // lookup, the health check's included.
    if (handle_ && !pathNamesOpenFile())
        close();
    if (!ensureOpen(&outcome.error))
        return unopenedDatabase(sqliteOpenFault(spec_.path, outcome.error));
    stop_.deadline = statementTimeoutMs_ > 0 ? QDeadlineTimer(statementTimeoutMs_)
                                             : QDeadlineTimer(QDeadlineTimer::Forever);
    stop_.abandoned = abandoned;
    const auto failed = [&](const Failure &failure) {
        if (abandoned && abandoned->load())
            return stationWent();
        outcome.error = stop_.deadline.hasExpired()
                            ? QStringLiteral("Statement cancelled after %1 ms (%2)")
                                  .arg(statementTimeoutMs_)
                                  .arg(failure.text)
                            : failure.text;
        outcome.errorCode = sqliteErrorCode(failure.code);
        outcome.result = {};
        return outcome;
    };
    const auto sqliteFailure = [&](int code) {
        return Failure{code, QString::fromUtf8(sqlite3_errmsg(handle_))};
    };

    Failure failure;
    sqlite3_stmt *statement = preparedStatement(sql, &failure);
    if (!statement)
        return failed(failure);
    if (sqlite3_bind_parameter_count(statement) != params.size())
        return failed({-1, QStringLiteral("Parameter count mismatch")});
    for (int i = 0; i < params.size(); ++i) {
        const wire::Cell &p = params.at(i);
        // Bound as UTF-8: bound as UTF-16, a leading U+FEFF would be taken
        // for a byte order mark and dropped.
        const QByteArray text = p ? p->toUtf8() : QByteArray();
        const int rc = p ? sqlite3_bind_text(statement, i + 1, text.constData(), int(text.size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_null(statement, i + 1);
        if (rc != SQLITE_OK)
            return failed(sqliteFailure(rc));
    }

    const int columns = sqlite3_column_count(statement);
    for (int i = 0; i < columns; ++i)
        outcome.result.columns << QString::fromUtf8(sqlite3_column_name(statement, i));
    AnswerBudget budget(maxAnswer_);
    budget.setColumns(outcome.result.columns);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        wire::Row row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(cellOf(statement, i));
        if (!budget.addRow(row)) {
            sqlite3_reset(statement);
            outcome.error = budget.refusal();
            outcome.result = {};
            return outcome;
        }
        outcome.result.rows.append(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        const Failure stepFailure = sqliteFailure(rc);
        sqlite3_reset(statement);
        return failed(stepFailure);
    }
    // Ends the read transaction; the statement stays prepared.
    sqlite3_reset(statement);
    outcome.ok = true;
    return outcome;
}

sqlite3_stmt *SqliteBackend::preparedStatement(const QString &sql, Failure *failure) {
    if (sqlite3_stmt *statement = prepared_.value(sql))
        return statement;
    // A station sends a handful of texts; anything beyond is someone else's.
    constexpr int MaxPrepared = 32;
    if (prepared_.size() >= MaxPrepared)
        finalizeStatements();
    // No deadline stops a prepare, whose time grows with the placeholders; a
    // station's text has one.
    if (const qsizetype count = plantdb::countPlaceholders(sql); count > MaxPlaceholders) {
        failure->text = QStringLiteral("Too many placeholders: %1, at most %2 on SQLite")
                            .arg(count)
                            .arg(MaxPlaceholders);
        return nullptr;
    }
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    const int rc = sqlite3_prepare_v3(handle_, text.constData(), int(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) {
        *failure = {rc, QString::fromUtf8(sqlite3_errmsg(handle_))};
        return nullptr;
    }
    // A blank text, or a comment alone.
    if (!statement) {
        *failure = {-1, QStringLiteral("No query")};
        return nullptr;
    }
    // Qt's refusal, which stations and docs/protocol.md know.
    if (!QString::fromUtf8(tail, text.constData() + text.size() - tail).trimmed().isEmpty()) {
        sqlite3_finalize(statement);
        *failure = {SQLITE_MISUSE,
                    QStringLiteral("Unable to execute multiple statements at a time")};
        return nullptr;
    }
    prepared_.insert(sql, statement);
    return statement;
}

} // namespace apserver
