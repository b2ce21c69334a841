#include "apserver/database_setup.h"

#include "apserver/postgres_backend.h"
#include "apserver/request_log.h"
#include "apserver/sqlite_backend.h"
#include "db/database_spec.h"
#include "db/plant_db.h"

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
bool checkSqliteFile(const DatabaseSpec &spec, QString *error) {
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
    if (problem.isEmpty())
        return true;
    *error = QStringLiteral("SQLite database file %1 cannot be served: %2").arg(spec.path, problem);
    return false;
}

} // namespace

bool prepareDatabase(const ServerOptions &options, QString *error) {
    const DatabaseSpec &spec = options.database;
    if (options.initDemo && !createDemo(spec, error))
        return false;
    if (spec.dialect == Dialect::Sqlite && !QFileInfo(spec.path).isFile()) {
        *error =
            QStringLiteral("SQLite database file %1 not found (--init-demo creates a demo one)")
                .arg(spec.path);
        return false;
    }
    if (spec.dialect == Dialect::Sqlite && !checkSqliteFile(spec, error))
        return false;
    auto probe = makeQueryBackend(options, QStringLiteral("tessel-apserver-probe"));
    const QueryOutcome outcome = probe->run(QStringLiteral("SELECT 1"), {});
    // A database server that is down or restarting now may be back in a
    // moment: the stations get an error until then, and hellos meanwhile.
    if (!outcome.ok && outcome.unreachable && !options.initDemo) {
        writeLogLine(QStringLiteral("tessel-apserver: %1; serving anyway, queries are answered "
                                    "with an error until the database can be reached")
                         .arg(outcome.error));
        return true;
    }
    if (!outcome.ok)
        *error = outcome.error;
    return outcome.ok;
}

} // namespace apserver
