#include "apserver/database_setup.h"

#include "apserver/database_fault.h"
#include "apserver/database_state.h"
#include "apserver/exit_codes.h"
#include "apserver/postgres_backend.h"
#include "apserver/request_log.h"
#include "apserver/sqlite_backend.h"
#include "db/database_spec.h"
#include "db/plant_db.h"
#include "vpd/lookups.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace apserver {

using plantdb::DatabaseSpec;
using plantdb::Dialect;

PostgresSettings postgresSettings(const ServerOptions &options) {
    return {options.database, options.statementTimeoutMs, options.maxAnswer,
            options.acceptPrivilegedRole};
}

std::unique_ptr<QueryBackend> makeQueryBackend(const ServerOptions &options,
                                               const QString &connectionName) {
    if (options.database.dialect == Dialect::Sqlite)
        return std::make_unique<SqliteBackend>(options.database, options.statementTimeoutMs,
                                               options.maxAnswer, connectionName);
    return std::make_unique<PostgresBackend>(postgresSettings(options));
}

namespace {

bool holdsPlantTables(const QSqlDatabase &db) {
    for (const QString &table : db.tables()) {
        if (table.section(QLatin1Char('.'), -1)
                .compare(QLatin1String("G_SN_STATUS"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A writable connection of its own: the served ones are read-only.
bool createDemo(const DatabaseSpec &spec, QString *error) {
    const QString name = QStringLiteral("tessel-apserver-init-demo");
    bool ok = false;
    {
        const bool sqlite = spec.dialect == Dialect::Sqlite;
        QSqlDatabase db = QSqlDatabase::addDatabase(
            sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), name);
        bool pointed = true;
        if (sqlite)
            db.setDatabaseName(spec.path);
        else
            pointed =
                plantdb::applyPostgresSpec(db, spec, QStringLiteral("tessel-apserver"), error);
        if (!pointed) {
            // *error says why
        } else if (!db.open()) {
            *error = QStringLiteral("Cannot open %1 to create the demo data: %2")
                         .arg(spec.displayText(), db.lastError().databaseText().trimmed());
        } else if (holdsPlantTables(db)) {
            writeLogLine(QStringLiteral("tessel-apserver: %1 already holds the tables; "
                                        "demo data not written")
                             .arg(spec.displayText()));
            ok = true;
        } else {
            try {
                plantdb::initDemo(db, spec.dialect);
                ok = true;
            } catch (const std::exception &e) {
                *error = QStringLiteral("Cannot create the demo data: %1")
                             .arg(QString::fromUtf8(e.what()));
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// SQLite opens an empty or foreign file without complaint, and damage shows
// only when a page is read: check the file once, on a connection of its own.
// Empty when it can be served, else SQLite's text.
QString sqliteFileProblem(const DatabaseSpec &spec) {
    const QString name = QStringLiteral("tessel-apserver-file-check");
    QString problem;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(spec.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            problem = db.lastError().databaseText().trimmed();
        } else {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("PRAGMA quick_check"))) {
                problem = query.lastError().databaseText().trimmed();
            } else {
                QStringList findings;
                while (query.next() && findings.size() < 3)
                    findings << query.value(0).toString();
                if (findings != QStringList{QStringLiteral("ok")})
                    problem = QStringLiteral("database disk image is malformed (%1)")
                                  .arg(findings.join(QLatin1String("; ")));
            }
            for (const char *table :
                 {"G_SN_KEYPARTS", "G_SN_STATUS", "SYS_PART", "VPD_SAS_ALLOC"}) {
                if (!problem.isEmpty())
                    break;
                if (!query.exec(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(table)))
                    problem = query.lastError().databaseText().trimmed();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return problem;
}

int exitCodeOf(DatabaseFault::Kind kind) {
    return kind == DatabaseFault::Kind::Misconfigured ? exit_code::Misconfigured
                                                      : exit_code::MayPass;
}

} // namespace

DatabaseCheck prepareDatabase(const ServerOptions &options, bool runLookup) {
    const DatabaseSpec &spec = options.database;
    QString error;
    if (spec.dialect == Dialect::Postgresql) {
        if (const QString invalid = postgresOptionsError(spec); !invalid.isEmpty())
            return {
                exit_code::Misconfigured,
                QStringLiteral("Invalid option in --db %1: %2").arg(spec.displayText(), invalid)};
    }
    if (options.initDemo && !runLookup && !createDemo(spec, &error))
        return {exit_code::MayPass, error};
    if (spec.dialect == Dialect::Sqlite) {
        const QString problem =
            QFileInfo(spec.path).isFile() ? sqliteFileProblem(spec) : QStringLiteral("not found");
        if (!problem.isEmpty()) {
            const DatabaseFault fault = sqliteOpenFault(spec.path, problem);
            return {exitCodeOf(fault.kind), fault.detail};
        }
    }
    auto probe = makeQueryBackend(options, QStringLiteral("tessel-apserver-probe"));
    const QString sql =
        runLookup ? lookupSql(plantdb::dialectLabel(spec.dialect), LookupPath::KeyPartLookup)
                  : QStringLiteral("SELECT 1");
    // The key-part lookup for a serial no board has: the database is read.
    const QueryOutcome outcome =
        probe->run(sql, runLookup ? QList<wire::Cell>{wire::Cell()} : QList<wire::Cell>());
    if (outcome.ok)
        return {};
    const std::optional<DatabaseFault> fault = currentDatabaseFault();
    if (!fault)
        return {exit_code::MayPass, oneLine(outcome.error)};
    // A database server that is down or restarting now may be back in a
    // moment: the stations get an error until then, and hellos meanwhile.
    if (fault->kind == DatabaseFault::Kind::Unreachable && !options.initDemo && !runLookup)
        return {exit_code::Stopped,
                QStringLiteral("database unreachable: %1; serving anyway, lookups are answered "
                               "with an error until it can be reached")
                    .arg(fault->detail)};
    return {exitCodeOf(fault->kind), fault->detail};
}

} // namespace apserver
