#include "db/plant_db.h"

#include "db/fail.h"
#include "db/sql_text.h"

#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace plantdb {

namespace {

QString resourceText(const QString &name) {
    QFile file(QStringLiteral(":/tessel/db/") + name);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("missing resource ") + name);
    return QString::fromUtf8(file.readAll());
}

QString schemaFile(Dialect d) {
    return d == Dialect::Sqlite ? QStringLiteral("sqlite/schema.sql")
                                : QStringLiteral("postgresql/schema.sql");
}

// Splits the schema at its "-- @indexes" line: {tables, indexes}.
QStringList schemaParts(Dialect d) {
    const QString sql = schemaSql(d);
    const qsizetype at = sql.indexOf(QLatin1String("\n-- @indexes"));
    if (at < 0)
        fail(QStringLiteral("no -- @indexes marker in ") + schemaFile(d));
    return {sql.left(at + 1), sql.mid(at + 1)};
}

QString firstLine(const QString &statement) {
    const QString line = statement.section(QLatin1Char('\n'), 0, 0);
    return line.size() > 120 ? line.left(120) + QStringLiteral("…") : line;
}

// get_vpd_sasmac for SQLite ------------------------------------------------

const char kSasSelect[] = "SELECT SAS_SEQ FROM VPD_SAS_ALLOC WHERE ITEM_PART_SN = ?1";

struct SasFunction {
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr; // prepared at the first call
};

void finalizeSelect(SasFunction *f) {
    if (f->select) {
        sqlite3_finalize(f->select);
        f->select = nullptr;
    }
}

void destroySasFunction(void *p) {
    auto *f = static_cast<SasFunction *>(p);
    finalizeSelect(f);
    delete f;
}

// sqlite3_close refuses to close while any statement is unfinalized, and the
// close trace fires before that check: the one chance to let ours go.
int onConnectionTrace(unsigned type, void *context, void *, void *) {
    if (type == SQLITE_TRACE_CLOSE)
        finalizeSelect(static_cast<SasFunction *>(context));
    return 0;
}

void sasMac(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto *f = static_cast<SasFunction *>(sqlite3_user_data(ctx));
    if (!f->select && sqlite3_prepare_v3(f->db, kSasSelect, -1, SQLITE_PREPARE_PERSISTENT,
                                         &f->select, nullptr) != SQLITE_OK) {
        sqlite3_result_error(ctx, sqlite3_errmsg(f->db), -1);
        finalizeSelect(f);
        return;
    }
    sqlite3_stmt *s = f->select;
    sqlite3_bind_value(s, 1, argv[0]);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const sqlite3_int64 seq = sqlite3_column_int64(s, 0);
        if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || seq < 0 || seq > 0xFFFFFFFFLL) {
            // A wrong address on a board is worse than none.
            sqlite3_result_error(ctx, "VPD_SAS_ALLOC.SAS_SEQ is not in 0..4294967295", -1);
        } else {
            std::string mac(reinterpret_cast<const char *>(sqlite3_value_text(argv[1])),
                            size_t(sqlite3_value_bytes(argv[1])));
            char digits[9];
            snprintf(digits, sizeof digits, "%08llX", static_cast<unsigned long long>(seq));
            mac += digits;
            sqlite3_result_text(ctx, mac.data(), int(mac.size()), SQLITE_TRANSIENT);
        }
    } else if (rc == SQLITE_DONE) {
        sqlite3_result_null(ctx);
    } else {
        sqlite3_result_error(ctx, sqlite3_errmsg(f->db), -1);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

} // namespace

QString schemaSql(Dialect d) {
    return resourceText(schemaFile(d));
}

QString schemaTablesSql(Dialect d) {
    return schemaParts(d).at(0);
}

QString schemaIndexesSql(Dialect d) {
    return schemaParts(d).at(1);
}

QString demoSql() {
    return resourceText(QStringLiteral("demo.sql"));
}

void runScript(QSqlDatabase &db, const QString &sql) {
    const QStringList statements = splitStatements(sql);
    if (!db.transaction())
        fail(QStringLiteral("cannot begin a transaction: ") + db.lastError().text());
    for (const QString &statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            const QString error = query.lastError().text();
            query.clear();
            db.rollback();
            fail(error + QStringLiteral("\nin: ") + firstLine(statement));
        }
    }
    if (!db.commit()) {
        const QString error = db.lastError().text();
        db.rollback();
        fail(QStringLiteral("cannot commit: ") + error);
    }
}

sqlite3 *sqliteHandle(const QSqlDatabase &db) {
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        fail(QStringLiteral("not a QSQLITE connection: ") + db.connectionName());
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    if (!connection)
        fail(QStringLiteral("the SQLite connection is not open: ") + db.connectionName());
    return connection;
}

void registerSqliteFunctions(QSqlDatabase &db) {
    sqlite3 *connection = sqliteHandle(db);
    auto *f = new SasFunction;
    f->db = connection;
    // Not SQLITE_DETERMINISTIC: the result depends on a table.
    const int rc = sqlite3_create_function_v2(connection, "get_vpd_sasmac", 2, SQLITE_UTF8, f,
                                              sasMac, nullptr, nullptr, destroySasFunction);
    if (rc != SQLITE_OK) // f is destroyed by SQLite
        fail(QStringLiteral("cannot register get_vpd_sasmac: ") +
             QString::fromUtf8(sqlite3_errmsg(connection)));
    sqlite3_trace_v2(connection, SQLITE_TRACE_CLOSE, onConnectionTrace, f);
}

void initDemo(QSqlDatabase &db, Dialect d) {
    runScript(db, schemaSql(d) + QStringLiteral("\n;\n") + demoSql());
}

} // namespace plantdb
