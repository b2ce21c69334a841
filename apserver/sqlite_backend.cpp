#include "apserver/sqlite_backend.h"

#include "apserver/answer_budget.h"
#include "apserver/cell_text.h"
#include "apserver/database_state.h"
#include "apserver/logged_error.h"
#include "db/plant_db.h"
#include "db/sql_text.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <sqlite3.h>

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

// SQLite's own text when it has one; Qt's when the refusal is Qt's (a second statement).
QString errorText(const QSqlError &error) {
    const QString database = error.databaseText().trimmed();
    if (!database.isEmpty() && database != QLatin1String("not an error"))
        return database;
    return error.driverText().trimmed();
}

} // namespace

SqliteBackend::SqliteBackend(const plantdb::DatabaseSpec &spec, int statementTimeoutMs,
                             qint64 maxAnswer, QString connectionName, int busyTimeoutMs)
    : spec_(spec), statementTimeoutMs_(statementTimeoutMs), maxAnswer_(maxAnswer),
      connectionName_(std::move(connectionName)), busyTimeoutMs_(busyTimeoutMs) {}

SqliteBackend::~SqliteBackend() {
    prepared_.clear();
    if (QSqlDatabase::contains(connectionName_)) {
        QSqlDatabase::database(connectionName_, false).close();
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

bool SqliteBackend::ensureOpen(QString *error) {
    if (open_)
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
    open_ = true;
    databaseOpened();
    return true;
}

QueryOutcome SqliteBackend::run(const QString &sql, const QList<wire::Cell> &params,
                                const std::atomic<bool> *abandoned) {
    QueryOutcome outcome;
    if (!ensureOpen(&outcome.error))
        return unopenedDatabase(sqliteOpenFault(spec_.path, outcome.error));
    stop_.deadline = statementTimeoutMs_ > 0 ? QDeadlineTimer(statementTimeoutMs_)
                                             : QDeadlineTimer(QDeadlineTimer::Forever);
    stop_.abandoned = abandoned;
    auto failed = [&](const QSqlError &error) {
        outcome.error =
            abandoned && abandoned->load() ? QStringLiteral("Statement cancelled: the station went")
            : stop_.deadline.hasExpired()  ? QStringLiteral("Statement cancelled after %1 ms (%2)")
                                                .arg(statementTimeoutMs_)
                                                .arg(errorText(error))
                                          : errorText(error);
        // Its own cancellation is the server's text, logged whole.
        if (!(abandoned && abandoned->load()))
            outcome.errorCode = sqliteErrorCode(error);
        outcome.result = {};
        return outcome;
    };

    QSqlError prepareError;
    QString refusal;
    QSqlQuery *prepared = preparedQuery(sql, int(params.size()), &prepareError, &refusal);
    if (!refusal.isEmpty()) {
        outcome.error = refusal;
        return outcome;
    }
    if (!prepared)
        return failed(prepareError);
    QSqlQuery &query = *prepared;
    for (int i = 0; i < params.size(); ++i) {
        const wire::Cell &p = params.at(i);
        // A null QString would bind as NULL: empty text must stay text. Qt
        // binds text as UTF-16, where SQLite takes a leading U+FEFF for a
        // byte order mark and drops it: one more keeps the value's own.
        QString text = p && !p->isNull() ? *p : QString(QLatin1String(""));
        if (text.startsWith(QChar(0xFEFF)))
            text.prepend(QChar(0xFEFF));
        query.bindValue(i, !p ? QVariant(QMetaType::fromType<QString>()) : QVariant(text));
    }
    if (!query.exec()) {
        query.finish();
        return failed(query.lastError());
    }

    const QSqlRecord record = query.record();
    const int columns = record.count();
    for (int i = 0; i < columns; ++i)
        outcome.result.columns << record.fieldName(i);
    AnswerBudget budget(maxAnswer_);
    budget.setColumns(outcome.result.columns);
    while (query.next()) {
        wire::Row row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(cellText(query.value(i), query.isNull(i)));
        if (!budget.addRow(row)) {
            query.finish();
            outcome.error = budget.refusal();
            outcome.result = {};
            return outcome;
        }
        outcome.result.rows.append(std::move(row));
    }
    if (query.lastError().isValid()) {
        const QSqlError error = query.lastError();
        query.finish();
        return failed(error);
    }
    // Ends the read transaction; the statement stays prepared.
    query.finish();
    outcome.ok = true;
    return outcome;
}

QSqlQuery *SqliteBackend::preparedQuery(const QString &sql, int parameters, QSqlError *error,
                                        QString *refusal) {
    // Keyed by the parameter count too: every value of a reused query is then
    // bound anew, so none is left over from another station's request.
    const QString key = QString::number(parameters) + QLatin1Char(':') + sql;
    const auto found = prepared_.find(key);
    if (found != prepared_.end())
        return &found.value();
    // A station sends a handful of texts; anything beyond is someone else's.
    constexpr int MaxPrepared = 32;
    if (prepared_.size() >= MaxPrepared)
        prepared_.clear();
    // Preparing takes time that grows with the square of the placeholders,
    // and no deadline stops it.
    if (const qsizetype count = plantdb::countPlaceholders(sql); count > MaxPlaceholders) {
        *refusal = QStringLiteral("Too many placeholders: %1, at most %2 on SQLite")
                       .arg(count)
                       .arg(MaxPlaceholders);
        return nullptr;
    }
    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        *error = query.lastError();
        return nullptr;
    }
    return &prepared_.insert(key, std::move(query)).value();
}

} // namespace apserver
