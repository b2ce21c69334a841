#include "apserver/startup_check.h"

#include "apserver/demo_data.h"
#include "apserver/postgres/postgres_fault.h"
#include "apserver/requests/database_state.h"
#include "apserver/server.h"
#include "apserver/service/exit_codes.h"
#include "apserver/service/server_log.h"
#include "apserver/sqlite/sqlite_file_check.h"
#include "vpd/lookups.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpServer>
#include <cstdio>

namespace apserver {

using plantdb::DatabaseSpec;
using plantdb::Dialect;

namespace {

int exitCodeOf(DatabaseFault::Kind kind) {
    return kind == DatabaseFault::Kind::Misconfigured ? exit_code::Misconfigured
                                                      : exit_code::MayPass;
}

} // namespace

DatabaseCheck prepareDatabase(const ServerOptions &options, bool runLookup) {
    const DatabaseSpec &spec = options.database;
    QString error;
    if (spec.dialect == Dialect::Postgresql) {
        if (const QString invalid = libpqOptionsError(spec); !invalid.isEmpty())
            return {
                exit_code::Misconfigured,
                QStringLiteral("Invalid option in --db %1: %2").arg(spec.displayText(), invalid)};
    }
    // A SQLite file the demo cannot be written to (a read-only file or
    // folder, --init-demo left in the service's options) stays so until
    // someone changes it; a PostgreSQL server may be starting.
    if (options.initDemo && !runLookup && !createDemo(spec, &error))
        return {spec.dialect == Dialect::Sqlite ? exit_code::Misconfigured : exit_code::MayPass,
                error};
    if (spec.dialect == Dialect::Sqlite) {
        const QString problem =
            QFileInfo(spec.path).isFile() ? sqliteFileProblem(spec) : QStringLiteral("not found");
        if (!problem.isEmpty()) {
            const DatabaseFault fault = sqliteOpenFault(spec.path, problem);
            return {exitCodeOf(fault.kind), fault.detail};
        }
    }
    auto probe = makeWaitingBackend(options, QStringLiteral("tessel-apserver-probe"));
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

int runCheck(const ServerOptions &options) {
    QElapsedTimer clock;
    clock.start();
    const DatabaseCheck database = prepareDatabase(options, true);
    if (database.exitCode != exit_code::Stopped) {
        writeLogLine(QStringLiteral("tessel-apserver: check failed: ") + database.problem,
                     LogPriority::Error);
        return database.exitCode;
    }
    // The address is bound at port 0, so that a server running on the port
    // does not fail the check: an address this host does not hold does.
    QTcpServer listener;
    if (!listener.listen(options.listenAddress, 0)) {
        writeLogLine(QStringLiteral("tessel-apserver: check failed: cannot listen on %1: %2")
                         .arg(options.listenAddress.toString(), listener.errorString()),
                     LogPriority::Error);
        return exit_code::MayPass;
    }
    listener.close();
    const QString line =
        QStringLiteral("tessel-apserver: check passed: %1 answers the station's key-part lookup "
                       "(%2 ms); would listen on %3:%4 (the address bound)\n")
            .arg(options.database.displayText())
            .arg(clock.elapsed())
            .arg(options.listenAddress.toString())
            .arg(options.listenPort);
    std::fputs(line.toUtf8().constData(), stdout);
    return exit_code::Stopped;
}

} // namespace apserver
