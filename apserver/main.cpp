// tessel-apserver: the application server the stations query.

#include "apserver/requests/database_state.h"
#include "apserver/server.h"
#include "apserver/service/exit_codes.h"
#include "apserver/service/free_memory.h"
#include "apserver/service/open_file_limit.h"
#include "apserver/service/reload_signal.h"
#include "apserver/service/server_log.h"
#include "apserver/service/service_notify.h"
#include "apserver/service/stop_signals.h"
#include "apserver/startup_check.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

// How long a stopping server waits for the answers it owes.
constexpr int StopLimitMs = 5000;

using apserver::LogPriority;
using apserver::writeLogLine;

} // namespace

// Start-up runs in a fixed order: options, database, TLS, port, stop handler, READY. A step that
// fails returns an exit code before the event loop starts, so no station is served by a
// half-prepared server.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const apserver::ParsedCommandLine parsed = apserver::parseCommandLine(app.arguments());
    switch (parsed.action) {
    case apserver::ParsedCommandLine::Action::ShowHelp:
        std::fputs(parsed.text.toUtf8().constData(), stdout);
        return 0;
    case apserver::ParsedCommandLine::Action::ShowVersion:
        std::printf("tessel-apserver %s\n", TESSEL_VERSION);
        return 0;
    case apserver::ParsedCommandLine::Action::Fail:
        writeLogLine(QStringLiteral("tessel-apserver: ") + parsed.text, LogPriority::Error);
        return apserver::exit_code::BadCommandLine;
    case apserver::ParsedCommandLine::Action::Run:
        break;
    }
    // A reference into parsed, which lives until main() returns; the reload handler below relies
    // on that.
    const apserver::ServerOptions &options = parsed.options;
    if (options.check)
        return apserver::runCheck(options);
    apserver::raiseOpenFileLimit();
    apserver::limitAllocatorCaches();

    writeLogLine(QStringLiteral("tessel-apserver %1 starting: %2")
                     .arg(QLatin1String(TESSEL_VERSION), options.database.displayText()),
                 LogPriority::Notice);
    apserver::notifyStatus(QStringLiteral("Opening ") + options.database.displayText());
    const apserver::DatabaseCheck database = apserver::prepareDatabase(options);
    // Logged apart from the exit code: a problem that leaves the code at Stopped is reported and
    // the start goes on.
    if (!database.problem.isEmpty())
        writeLogLine(QStringLiteral("tessel-apserver: ") + database.problem, LogPriority::Error);
    if (database.exitCode != apserver::exit_code::Stopped)
        return database.exitCode;
    apserver::Server server(options);
    QString error;
    // Before listen(), so that a certificate that cannot be loaded ends the start before a station
    // can connect.
    if (!server.loadTls(&error)) {
        writeLogLine(QStringLiteral("tessel-apserver: ") + error, LogPriority::Error);
        return apserver::exit_code::Misconfigured;
    }
    // A renewed certificate: the stations connected keep theirs.
    apserver::onReloadSignal([&server, &options] {
        // server and options are captured by reference, and both outlive app.exec(). A failed load
        // here is only logged, while the same failure at start-up ends the process.
        QString problem;
        if (options.tlsCertFile.isEmpty())
            writeLogLine(QStringLiteral("tessel-apserver: reload: nothing to read again"));
        else if (server.loadTls(&problem))
            writeLogLine(QStringLiteral("tessel-apserver: reload: TLS certificate %1 read again")
                             .arg(options.tlsCertFile),
                         LogPriority::Notice);
        else
            writeLogLine(QStringLiteral("tessel-apserver: reload: %1; the former certificate "
                                        "stays in use")
                             .arg(problem),
                         LogPriority::Error);
    });
    if (!server.listen(&error)) {
        writeLogLine(QStringLiteral("tessel-apserver: ") + error, LogPriority::Error);
        // A TLS failure returns Misconfigured, a port that cannot be opened MayPass, so whoever
        // started the process can tell the two apart.
        return apserver::exit_code::MayPass;
    }
    writeLogLine(QStringLiteral("tessel-apserver: serving %1 (%2 workers)")
                     .arg(options.database.displayText())
                     .arg(options.workers));
    if (!options.tlsCertFile.isEmpty())
        writeLogLine(QStringLiteral("tessel-apserver: TLS with the certificate %1; %2")
                         .arg(options.tlsCertFile,
                              options.requireTls ? QStringLiteral("plain stations refused")
                                                 : QStringLiteral("plain stations served too")));
    writeLogLine(QStringLiteral("tessel-apserver: listening on %1:%2")
                     .arg(server.address().toString())
                     .arg(server.port()));
    if (const apserver::MonitoringServer *monitoring = server.monitoring())
        writeLogLine(QStringLiteral("tessel-apserver: monitoring on %1:%2")
                         .arg(monitoring->address().toString())
                         .arg(monitoring->port()));
    // Built only after listen(), from the address and port the server reports rather than from the
    // options.
    const QString serving = QStringLiteral("Serving %1 on %2:%3")
                                .arg(options.database.displayText(), server.address().toString())
                                .arg(server.port());
    // Captures serving by value, so the copy inside the state change handler stands on its own. An
    // empty database text gives the serving line alone; "x" gives that line followed by "; x".
    auto status = [serving](const QString &database) {
        return database.isEmpty() ? serving : serving + QStringLiteral("; ") + database;
    };
    apserver::onDatabaseStateChange([status](const apserver::DatabaseStateChange &change) {
        writeLogLine(change.logLine, change.reachable ? LogPriority::Notice : LogPriority::Error);
        apserver::notifyStatus(status(change.status));
    });
    // Before READY: a stop request from then on ends the server cleanly,
    // answering what the stations already sent.
    apserver::onStopSignals([&server] {
        apserver::notifyStopping();
        writeLogLine(QStringLiteral("tessel-apserver: stopping; answering the requests received"),
                     LogPriority::Notice);
        // quit() is handed over as the callback rather than called here, so the event loop keeps
        // running while the answers go out, for the 5 seconds of StopLimitMs.
        server.stop(StopLimitMs, &QCoreApplication::quit);
    });
    // Starts from the database state known now; later changes reach the status through the handler
    // above.
    apserver::notifyReady(status(apserver::databaseStatus()));
    const int code = app.exec();
    // The event loop has ended, so no timer can write request lines still held; they go out before
    // the last line.
    apserver::flushLog();
    writeLogLine(QStringLiteral("tessel-apserver: stopped"), LogPriority::Notice);
    return code;
}
