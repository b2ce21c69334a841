#pragma once
// What the log keeps of a database's error: its kind and code, never its
// text, which may quote a value a station sent ("invalid input syntax for
// type integer: ..."). The station still gets the whole text.

#include <QString>

struct pg_result;
typedef struct pg_result PGresult;

namespace apserver {

// "ERROR 22P02": the severity and SQLSTATE; empty without a result.
QString postgresErrorCode(const PGresult *result);
// "SQLITE_MISMATCH": the name of SQLite's result code; empty for a negative
// code, a refusal of the server's own (its texts quote nothing a station sent).
QString sqliteErrorCode(int code);

} // namespace apserver
