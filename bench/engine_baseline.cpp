/*
 * Measures what a lookup costs in the database engine itself, with no server in between.
 * openEngineBaseline parses a database spec and builds the SQLite or the PostgreSQL variant; each
 * constructor connects and prepares the text of the three lookup paths, so that run() pays for
 * binding, executing and reading alone. run() turns the serial into UTF-8, executes the statement
 * prepared for the path, reads the cells of the rows found and returns the row count. Errors leave
 * through fail(), in the constructors as well as in run().
 */
#include "bench/engine_baseline.h"

#include "db/database_spec.h"
#include "db/fail.h"
#include "db/plant_db.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdexcept>
#include <vector>

namespace {

// Both constructors prepare exactly these paths. A path added to LookupPath must be added here
// too, or run() would find no statement for it; the SQLite side also needs a larger statements_.
constexpr LookupPath AllPaths[] = {LookupPath::AssemblyLookup, LookupPath::KeyPartLookup,
                                   LookupPath::StatusLookup};

class SqliteBaseline : public EngineBaseline {
  public:
    // Qt finds connections by name, and this name is fixed, so a second instance alive at the same
    // time would take over the first one's connection.
    explicit SqliteBaseline(const QString &path) {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("baseline"));
        db_.setDatabaseName(path);
        db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db_.open())
            fail(db_.lastError().text());
        // SQLite resolves function names while preparing, so the functions must be registered
        // before the loop below.
        plantdb::registerSqliteFunctions(db_);
        handle_ = plantdb::sqliteHandle(db_);
        for (LookupPath path : AllPaths) {
            const QByteArray sql = lookupSql(dialect(), path).toUtf8();
            if (sqlite3_prepare_v3(handle_, sql.constData(), int(sql.size()),
                                   SQLITE_PREPARE_PERSISTENT, &statements_[int(path)],
                                   nullptr) != SQLITE_OK)
                fail(QString::fromUtf8(sqlite3_errmsg(handle_)));
        }
    }
    ~SqliteBaseline() override {
        // Statements are finalized before the close, because SQLite does not close a connection
        // that still has some. Finalizing a null slot does nothing.
        for (sqlite3_stmt *s : statements_)
            sqlite3_finalize(s);
        db_.close();
    }
    QString dialect() const override { return QStringLiteral("sqlite"); }
    int run(LookupPath path, const QString &serial) override {
        sqlite3_stmt *s = statements_[int(path)];
        const QByteArray value = serial.toUtf8();
        sqlite3_bind_text(s, 1, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            ++rows;
            // The sum makes the engine produce each cell as text: a four-byte text adds 4 + 1 = 5,
            // a NULL adds 0.
            for (int c = 0, n = sqlite3_column_count(s); c < n; ++c)
                sink_ += sqlite3_column_bytes(s, c) + (sqlite3_column_text(s, c) != nullptr);
        }
        // Resetting before the check leaves the statement ready for the next serial even when this
        // one failed.
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            fail(QString::fromUtf8(sqlite3_errmsg(handle_)));
        return rows;
    }

  private:
    QSqlDatabase db_;
    sqlite3 *handle_ = nullptr;
    sqlite3_stmt *statements_[3] = {};
    qint64 sink_ = 0;
};

class PostgresBaseline : public EngineBaseline {
  public:
    explicit PostgresBaseline(const plantdb::DatabaseSpec &spec) {
        // The pointer arrays below point into these byte arrays, so settings has to stay alive
        // until the connect call returns.
        const auto settings = spec.postgresSettings(QStringLiteral("tessel-bench"));
        std::vector<const char *> keywords, values;
        for (const auto &[keyword, value] : settings) {
            keywords.push_back(keyword.constData());
            values.push_back(value.constData());
        }
        // libpq takes no count; a null keyword ends the list.
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
        // The server's session settings, or the baseline would pay for JIT
        // compiles the server never makes.
        PGresult *set = PQexec(conn_, "SET jit = off");
        // The status is read out before PQclear frees the result it lives in.
        const bool setOk = PQresultStatus(set) == PGRES_COMMAND_OK;
        PQclear(set);
        if (!setOk)
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
        for (LookupPath path : AllPaths) {
            // The station's texts have one '?' each, the serial.
            const QByteArray sql =
                lookupSql(dialect(), path).replace(QLatin1Char('?'), QLatin1String("$1")).toUtf8();
            PGresult *r = PQprepare(conn_, name(path), sql.constData(), 1, nullptr);
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok)
                fail(QString::fromUtf8(PQerrorMessage(conn_)));
        }
    }
    ~PostgresBaseline() override { PQfinish(conn_); }
    QString dialect() const override { return QStringLiteral("postgresql"); }
    int run(LookupPath path, const QString &serial) override {
        const QByteArray value = serial.toUtf8();
        const char *values[] = {value.constData()};
        PGresult *r = PQexecPrepared(conn_, name(path), 1, values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            PQclear(r);
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
        }
        const int rows = PQntuples(r);
        for (int i = 0; i < rows; ++i)
            for (int c = 0, n = PQnfields(r); c < n; ++c)
                sink_ += PQgetlength(r, i, c) + !PQgetisnull(r, i, c);
        PQclear(r);
        return rows;
    }

  private:
    // Preparing and executing both take the statement name from here, so the two agree; the names
    // must differ per path.
    static const char *name(LookupPath path) {
        return path == LookupPath::AssemblyLookup  ? "assembly"
               : path == LookupPath::KeyPartLookup ? "keypart"
                                                   : "status";
    }
    PGconn *conn_ = nullptr;
    qint64 sink_ = 0;
};

} // namespace

std::unique_ptr<EngineBaseline> openEngineBaseline(const QString &text) {
    plantdb::DatabaseSpec spec;
    QString error;
    if (!plantdb::parseDatabaseSpec(text, &spec, &error))
        fail(error);
    if (spec.dialect == plantdb::Dialect::Sqlite)
        return std::make_unique<SqliteBaseline>(spec.path);
    return std::make_unique<PostgresBaseline>(spec);
}
