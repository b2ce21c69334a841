/*
 * Turns a PostgreSQL result or an SQLite result code into a short text made of fixed names and
 * codes. Neither function reads the database's message, and both give an empty string when there
 * is no code to name.
 */
#include "apserver/logged_error.h"

#include <iterator>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace apserver {

QString postgresErrorCode(const PGresult *result) {
    if (!result)
        return {};
    // The non-localized severity stays the same whatever language the database writes its messages
    // in.
    const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!code)
        return {};
    return QStringLiteral("%1 %2").arg(QLatin1String(severity ? severity : "ERROR"),
                                       QLatin1String(code));
}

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
    // An extended code keeps its primary code in the low byte: 2067 & 0xff is 19, which gives
    // SQLITE_CONSTRAINT.
    const int primary = code & 0xff;
    if (primary >= 0 && primary < int(std::size(names)))
        return QString::fromLatin1(names[primary]);
    // Primary codes above 28 end here with the whole number: 100 gives "SQLite error 100".
    return QStringLiteral("SQLite error %1").arg(code);
}

} // namespace apserver
