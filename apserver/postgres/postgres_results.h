#pragma once
// libpq's results read as the server needs them: errors in the database's
// own words (for the station) or by their code (for the log), rows as cells.

#include "wire/messages.h"

#include <QString>
#include <memory>

struct pg_conn;
typedef struct pg_conn PGconn;
struct pg_result;
typedef struct pg_result PGresult;

namespace apserver {

struct PostgresResultDeleter {
    void operator()(PGresult *r) const;
};
using PostgresResult = std::unique_ptr<PGresult, PostgresResultDeleter>;

// A command or a query that succeeded.
bool isOk(const PGresult *result);
QString connectionErrorText(PGconn *conn);
// "ERROR: relation "x" does not exist", with the detail and hint when the
// server gives them; the text the server wrote, without the position marker.
// The connection's own text without a result.
QString resultErrorText(PGconn *conn, const PGresult *result);
// What the log keeps of a database's error instead of its text, which may
// quote a value a station sent: "ERROR 22P02", the severity and SQLSTATE.
// Empty without a result.
QString postgresErrorCode(const PGresult *result);
// An error that ends the session (FATAL or PANIC): the connection's, not the
// statement's.
bool endsSession(const PGresult *result);

QStringList columnsOf(const PGresult *result);
// The result's one row (single-row mode).
wire::Row rowOf(const PGresult *result);

} // namespace apserver
