// tessel-apserver: the application server the stations query.

#include "apserver/database_setup.h"
#include "apserver/free_memory.h"
#include "apserver/listener.h"
#include "apserver/open_file_limit.h"
#include "apserver/request_log.h"
#include "apserver/service_notify.h"
#include "apserver/stop_signals.h"

#include <QCoreApplication>
#include <cstdio>

namespace {
// How long a stopping server waits for the answers it owes.
constexpr int StopLimitMs = 5000;
} // namespace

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
        apserver::writeLogLine(QStringLiteral("tessel-apserver: ") + parsed.text);
        return 2;
    case apserver::ParsedCommandLine::Action::Run:
        break;
    }
    const apserver::ServerOptions &options = parsed.options;
    apserver::raiseOpenFileLimit();
    apserver::limitAllocatorCaches();

    QString error;
    apserver::notifyStatus(QStringLiteral("Opening ") + options.database.displayText());
    if (!apserver::prepareDatabase(options, &error)) {
        apserver::writeLogLine(QStringLiteral("tessel-apserver: ") + error);
        return 1;
    }
    apserver::Listener server(options);
    if (!server.listen(&error)) {
        apserver::writeLogLine(QStringLiteral("tessel-apserver: ") + error);
        return 1;
    }
    apserver::writeLogLine(QStringLiteral("tessel-apserver: serving %1 (%2 workers)")
                               .arg(options.database.displayText())
                               .arg(options.workers));
    apserver::writeLogLine(QStringLiteral("tessel-apserver: listening on %1:%2")
                               .arg(server.address().toString())
                               .arg(server.port()));
    // Before READY: a stop request from then on ends the server cleanly,
    // answering what the stations already sent.
    apserver::onStopSignals([&server] {
        apserver::notifyStopping();
        apserver::writeLogLine(
            QStringLiteral("tessel-apserver: stopping; answering the requests received"));
        server.stop(StopLimitMs, &QCoreApplication::quit);
    });
    apserver::notifyReady(QStringLiteral("Serving %1 on %2:%3")
                              .arg(options.database.displayText(), server.address().toString())
                              .arg(server.port()));
    return app.exec();
}
