#pragma once
// The manufacturing database the station reads: schema and demo data for each
// SQL dialect, a script runner, and the SAS address function for SQLite.

#include "db/dialect.h"

#include <QSqlDatabase>
#include <QString>

struct sqlite3;

namespace plantdb {

// The whole schema: tables, indexes and (PostgreSQL) the zovek schema with
// zovek.get_vpd_sasmac. Running it on an empty database creates everything.
QString schemaSql(Dialect d);
// The schema split where bulk loads want it: everything but the indexes, and
// the indexes alone.
QString schemaTablesSql(Dialect d);
QString schemaIndexesSql(Dialect d);

// Demo plant data; plain INSERTs that both dialects accept.
QString demoSql();

// Runs a script statement by statement (splitStatements()) in one transaction. Throws
// std::runtime_error with the database's error text; the transaction is then
// rolled back.
void runScript(QSqlDatabase &db, const QString &sql);

// Registers get_vpd_sasmac(serial, prefix) on an open QSQLITE connection: the
// prefix followed by the board's VPD_SAS_ALLOC.SAS_SEQ as eight upper-case hex
// digits, NULL when the board has none. The function keeps a prepared statement
// that is finalized through the connection's close trace, so this connection's
// sqlite3_trace_v2 slot belongs to it. Throws std::runtime_error.
void registerSqliteFunctions(QSqlDatabase &db);

// The sqlite3 handle of an open QSQLITE connection. Throws std::runtime_error
// for any other connection.
sqlite3 *sqliteHandle(const QSqlDatabase &db);

// Schema and demo data in one transaction.
void initDemo(QSqlDatabase &db, Dialect d);

} // namespace plantdb
