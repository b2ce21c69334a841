#include "apserver/demo_data.h"

#include "apserver/service/server_log.h"
#include "db/plant_db.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace apserver {

using plantdb::DatabaseSpec;
using plantdb::Dialect;

namespace {

bool holdsPlantTables(const QSqlDatabase &db) {
    for (const QString &table : db.tables()) {
        if (table.section(QLatin1Char('.'), -1)
                .compare(QLatin1String("G_SN_STATUS"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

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

} // namespace apserver
