#include "apserver/sqlite/sqlite_file_check.h"

#include "apserver/service/file_access.h"
#include "apserver/service/server_log.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <cerrno>
#include <cstring>

namespace apserver {

namespace {

using Kind = DatabaseFault::Kind;

// SQLite's file header: bytes 18 and 19 are 2 in WAL mode.
bool isWalFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header.at(18) == 2 &&
           header.at(19) == 2;
}

} // namespace

QString sqliteFileProblem(const plantdb::DatabaseSpec &spec) {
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

DatabaseFault sqliteOpenFault(const QString &path, const QString &sqliteText) {
    DatabaseFault fault;
    fault.kind = Kind::Misconfigured;
    const QString user = processUserName();
    const int error = fileReadError(path);
    switch (error) {
    case 0:
        break;
    case ENOENT:
        // Not there yet: the service tries again.
        fault.kind = Kind::Unreachable;
        fault.detail =
            QStringLiteral("SQLite database file %1 not found (--init-demo creates a demo one)")
                .arg(path);
        return fault;
    case EACCES:
        fault.detail = QStringLiteral("SQLite database file %1 cannot be read by user %2 "
                                      "(permission denied on the file or a folder above it): "
                                      "make it readable for %2 (the service's: install -o root "
                                      "-g _tessel -m 0640), each folder above it searchable")
                           .arg(path, user);
        return fault;
    default:
        fault.detail = QStringLiteral("SQLite database file %1 cannot be read: %2")
                           .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return fault;
    }
    if (isWalFile(path)) {
        fault.detail = QStringLiteral("SQLite database file %1 is in WAL mode, which needs a "
                                      "writable folder beside it: as the file's owner run "
                                      "sqlite3 %1 'PRAGMA journal_mode=DELETE' (this also takes "
                                      "in what %1-wal still holds), then restart (SQLite: %2)")
                           .arg(path, oneLine(sqliteText));
        return fault;
    }
    fault.detail = QStringLiteral("SQLite database file %1 cannot be served: %2")
                       .arg(path, oneLine(sqliteText));
    return fault;
}

} // namespace apserver
