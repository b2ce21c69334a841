#include "apserver/postgres_backend.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <algorithm>
#include <libpq-fe.h>
#include <memory>
#include <vector>

namespace apserver {

namespace {

struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

PGconn *nativeHandle(const QSqlDatabase &db) {
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() ||
        qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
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

bool commandOk(PGconn *conn, const char *command, QString *error) {
    Result result(PQexec(conn, command));
    if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK)
        return true;
    *error = resultErrorText(conn, result.get());
    return false;
}

void readRows(const PGresult *result, wire::QueryResult *out) {
    const int columns = PQnfields(result);
    const int rows = PQntuples(result);
    for (int c = 0; c < columns; ++c)
        out->columns << QString::fromUtf8(PQfname(result, c));
    out->rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        wire::Row row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, r, c))
                row.append(std::nullopt);
            else
                row.append(QString::fromUtf8(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
        }
        out->rows.append(std::move(row));
    }
}

bool isIdentifierChar(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') ||
           c.unicode() >= 0x80;
}

} // namespace

QString positionalToNumbered(const QString &sql) {
    QString out;
    out.reserve(sql.size() + 8);
    int number = 0;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    auto copyUntil = [&](qsizetype end) {
        out += QStringView(sql).mid(i, end - i);
        i = end;
    };
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // E'...' strings take backslash escapes; a doubled quote is one quote.
            const bool backslashes = c == QLatin1Char('\'') && i > 0 &&
                                     sql.at(i - 1).toUpper() == QLatin1Char('E') &&
                                     (i == 1 || !isIdentifierChar(sql.at(i - 2)));
            qsizetype j = i + 1;
            while (j < n) {
                if (backslashes && sql.at(j) == QLatin1Char('\\')) {
                    j += 2;
                } else if (sql.at(j) == c) {
                    if (j + 1 < n && sql.at(j + 1) == c)
                        j += 2;
                    else
                        break;
                } else {
                    ++j;
                }
            }
            copyUntil(qMin(j + 1, n));
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            const qsizetype end = sql.indexOf(QLatin1Char('\n'), i);
            copyUntil(end < 0 ? n : end);
        } else if (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')) {
            int depth = 0;
            qsizetype j = i;
            while (j < n) {
                if (sql.at(j) == QLatin1Char('/') && j + 1 < n &&
                    sql.at(j + 1) == QLatin1Char('*')) {
                    ++depth;
                    j += 2;
                } else if (sql.at(j) == QLatin1Char('*') && j + 1 < n &&
                           sql.at(j + 1) == QLatin1Char('/')) {
                    j += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++j;
                }
            }
            copyUntil(j);
        } else if (c == QLatin1Char('$') && (i == 0 || !isIdentifierChar(sql.at(i - 1)))) {
            // $tag$ ... $tag$; a '$' followed by digits is a parameter.
            qsizetype j = i + 1;
            while (j < n && sql.at(j) != QLatin1Char('$') && isIdentifierChar(sql.at(j)))
                ++j;
            const bool isTag =
                j < n && sql.at(j) == QLatin1Char('$') && (j == i + 1 || !sql.at(i + 1).isDigit());
            if (!isTag) {
                copyUntil(i + 1);
                continue;
            }
            const QString tag = sql.mid(i, j - i + 1);
            const qsizetype close = sql.indexOf(tag, j + 1);
            copyUntil(close < 0 ? n : close + tag.size());
        } else if (c == QLatin1Char('?')) {
            out += QLatin1Char('$') + QString::number(++number);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool isQuery(const QString &sql) {
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        if (c.isSpace() || c == QLatin1Char('(')) {
            ++i;
        } else if (c == QLatin1Char('-') && i + 1 < n && sql.at(i + 1) == QLatin1Char('-')) {
            const qsizetype end = sql.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? n : end;
        } else if (c == QLatin1Char('/') && i + 1 < n && sql.at(i + 1) == QLatin1Char('*')) {
            int depth = 0;
            while (i < n) {
                if (sql.mid(i, 2) == QLatin1String("/*")) {
                    ++depth;
                    i += 2;
                } else if (sql.mid(i, 2) == QLatin1String("*/")) {
                    i += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++i;
                }
            }
        } else {
            break;
        }
    }
    qsizetype end = i;
    while (end < n && sql.at(end).isLetter())
        ++end;
    const QString word = sql.mid(i, end - i).toUpper();
    return word == QLatin1String("SELECT") || word == QLatin1String("WITH") ||
           word == QLatin1String("VALUES") || word == QLatin1String("TABLE");
}

PostgresBackend::PostgresBackend(const DatabaseSpec &spec, int statementTimeoutMs,
                                 QString connectionName)
    : spec_(spec), statementTimeoutMs_(statementTimeoutMs),
      connectionName_(std::move(connectionName)) {}

PostgresBackend::~PostgresBackend() {
    if (QSqlDatabase::contains(connectionName_)) {
        QSqlDatabase::database(connectionName_, false).close();
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

void PostgresBackend::closeConnection() {
    prepared_.clear();
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::database(connectionName_, false).close();
}

bool PostgresBackend::ensureOpen(QString *error) {
    QSqlDatabase db = QSqlDatabase::contains(connectionName_)
                          ? QSqlDatabase::database(connectionName_, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName_);
    if (db.isOpen())
        return true;
    prepared_.clear();
    applyPostgresSpec(db, spec_);
    if (!db.open()) {
        *error = QStringLiteral("Cannot connect to %1: %2")
                     .arg(spec_.displayText(), db.lastError().databaseText().trimmed());
        return false;
    }
    PGconn *conn = nativeHandle(db);
    if (!conn) {
        *error = QStringLiteral("The PostgreSQL driver gave no native handle");
        db.close();
        return false;
    }
    // No JIT: the recursive walk's estimate passes jit_above_cost on a large
    // plant, and compiling it costs tens of milliseconds for a few rows.
    const QByteArray settings =
        "SET statement_timeout = " + QByteArray::number(statementTimeoutMs_) + "; SET jit = off";
    if (!commandOk(conn, settings.constData(), error)) {
        db.close();
        return false;
    }
    return true;
}

QueryOutcome PostgresBackend::run(const QString &sql, const QList<wire::Cell> &params) {
    const QByteArray text = positionalToNumbered(sql).toUtf8();
    std::vector<QByteArray> values;
    std::vector<const char *> pointers;
    values.reserve(params.size());
    for (const wire::Cell &p : params) {
        values.push_back(p ? p->toUtf8() : QByteArray());
        pointers.push_back(p ? values.back().constData() : nullptr);
    }
    const bool query = isQuery(sql);

    // Nothing of the request has run when the link fails before BEGIN
    // answers, so a connection lost while idle (a restarted server) is
    // reopened and the request sent once more.
    for (int attempt = 1;; ++attempt) {
        QueryOutcome outcome;
        if (!ensureOpen(&outcome.error))
            return outcome;
        bool lostBeforeBegin = false;
        outcome = runPipeline(text, query, pointers, &lostBeforeBegin);
        if (!lostBeforeBegin || attempt == 2)
            return outcome;
    }
}

// The request's steps go out together and their results are read in order.
// Every request runs read-only and is rolled back, which also undoes any SET;
// after an error the server skips the rest up to the sync, the transaction
// stays open in its failed state, and a separate ROLLBACK ends it.
QueryOutcome PostgresBackend::runPipeline(const QByteArray &text, bool execute,
                                          const std::vector<const char *> &values,
                                          bool *lostBeforeBegin) {
    QueryOutcome outcome;
    PGconn *conn = nativeHandle(QSqlDatabase::database(connectionName_, false));
    const int count = int(values.size());

    // The extended protocol takes exactly one statement and gives every value
    // as text. A query is kept prepared by name; anything else is only parsed,
    // into the unnamed statement, so that the database's own text answers a
    // syntax error or a second statement, and is never run.
    const auto found = std::find_if(prepared_.begin(), prepared_.end(),
                                    [&](const Prepared &p) { return p.text == text; });
    const bool known = execute && found != prepared_.end();
    const QByteArray name = known     ? found->name
                            : execute ? "tessel_" + QByteArray::number(++nextName_)
                                      : QByteArray();
    constexpr size_t MaxPrepared = 32;
    const bool forgetAll = execute && !known && prepared_.size() >= MaxPrepared;

    auto send = [conn](const char *command) {
        return PQsendQueryParams(conn, command, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    const bool sent =
        PQenterPipelineMode(conn) == 1 && send("BEGIN READ ONLY") &&
        (!forgetAll || send("DEALLOCATE ALL")) &&
        (known || PQsendPrepare(conn, name.constData(), text.constData(), count, nullptr) == 1) &&
        (!execute || PQsendQueryPrepared(conn, name.constData(), count, values.data(), nullptr,
                                         nullptr, 0) == 1) &&
        send("ROLLBACK") && PQpipelineSync(conn) == 1;
    if (!sent) {
        outcome.error = connectionErrorText(conn);
        *lostBeforeBegin = PQstatus(conn) == CONNECTION_BAD;
        closeConnection();
        return outcome;
    }

    auto isOk = [](const Result &r) {
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    };
    // The first failed step carries the error; the later ones were skipped.
    auto step = [&] {
        Result result(PQgetResult(conn));
        // Read up to the NULL that ends the step; a lost link ends it too.
        while (result && PQstatus(conn) != CONNECTION_BAD) {
            PGresult *rest = PQgetResult(conn);
            if (!rest)
                break;
            PQclear(rest);
        }
        if (!isOk(result) && outcome.error.isEmpty())
            outcome.error = resultErrorText(conn, result.get());
        return result;
    };
    const bool begun = isOk(step());
    if (forgetAll && isOk(step()))
        prepared_.clear();
    const bool parsed = known || isOk(step());
    if (parsed && !execute && outcome.error.isEmpty())
        outcome.error = QStringLiteral("Only queries are accepted (SELECT, WITH, VALUES or TABLE)");
    const Result executed = execute ? step() : Result();
    const bool ran = isOk(executed);
    step(); // ROLLBACK
    const Result sync(PQgetResult(conn));

    if (ran && outcome.error.isEmpty()) {
        readRows(executed.get(), &outcome.result);
        outcome.ok = true;
    }
    // A statement that failed to run is not kept: the next request prepares it afresh.
    const bool stale = execute && !ran && parsed;
    if (ran && !known)
        prepared_.push_back({text, name});
    if (stale && known)
        prepared_.erase(found);

    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQstatus(conn) == CONNECTION_BAD || PQexitPipelineMode(conn) != 1) {
        // Lost mid-request: report it, reconnect on the next request.
        *lostBeforeBegin = !begun && PQstatus(conn) == CONNECTION_BAD;
        if (outcome.error.isEmpty())
            outcome.error = connectionErrorText(conn);
        outcome.ok = false;
        closeConnection();
        return outcome;
    }
    QByteArray cleanup;
    if (PQtransactionStatus(conn) != PQTRANS_IDLE)
        cleanup = "ROLLBACK;";
    if (stale)
        cleanup += "DEALLOCATE " + name;
    QString cleanupError;
    if (!cleanup.isEmpty() && !commandOk(conn, cleanup.constData(), &cleanupError))
        closeConnection();
    return outcome;
}

} // namespace apserver
