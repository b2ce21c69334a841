#include "apserver/server_options.h"

#include <algorithm>

namespace apserver {

QString helpText() {
    return QStringLiteral(
        R"(Usage: tessel-apserver --db DATABASE [options]

The application server of the Tessel stations. It holds the server object
"ZovekApserver.RMDB" {AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C} with the provider
"DspQryTemp1", which runs one read-only SQL statement per request against the
database and answers with all result rows. The wire is described in
docs/protocol.md.

Options:
  --db sqlite:PATH
        Serve the SQLite database file PATH, opened read-only.
  --db postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?KEY=VALUE&...]
        Serve a PostgreSQL database. PORT defaults to 5432. KEY=VALUE pairs are
        libpq connection parameters (sslmode=require, connect_timeout=5, ...).
        Prefer leaving the password out of the URL (command lines are visible
        to other users of the machine): libpq then reads PGPASSWORD or
        ~/.pgpass. Messages show the URL with the password as "***".
        Unless --db sets them, the connection gets TCP keep-alives and a
        tcp_user_timeout of 30 s, and connect_timeout=10 (for all tries of one
        connection together, and never past --statement-timeout and its
        grace). A server that cannot be reached at start is logged and served
        anyway: hellos are answered, queries get "Cannot connect to ..." until
        it is back (with --init-demo it is an error at start). A connection
        lost before any row of a request came is opened again and the request
        run once more.
        Every request runs in a READ ONLY transaction that is rolled back; give
        the server a role of its own that may only read the four tables and
        execute zovek.get_vpd_sasmac, for example:
          CREATE ROLE tessel_reader LOGIN PASSWORD '...';
          GRANT USAGE ON SCHEMA public, zovek TO tessel_reader;
          GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc
              TO tessel_reader;
          GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text)
              TO tessel_reader;
  --listen ADDR:PORT
        Address and TCP port to listen on (default 127.0.0.1:211). Bind the
        address the stations reach, e.g. 0.0.0.0:211 for every interface.
        Port 0 picks a free port. Once listening, the server writes
        "tessel-apserver: listening on ADDR:PORT" to standard error.
  --init-demo
        Before serving, create the demo tables and data (the SQLite file is
        created when missing; on PostgreSQL into the named database, which
        needs a role that may create tables there). A database that already
        holds the tables is left as it is.
  --workers N
        Number of worker threads, each with its own database connection
        (default 8). A slow query holds one worker; the others go on serving.
  --statement-timeout MS
        Longest run of one statement in milliseconds (default 10000; 0: no
        limit). A statement over it is cancelled and answered with an error.
        On PostgreSQL the server stops waiting 2 s after it if the database
        does not answer at all (a hung host, a lost network): the statement is
        cancelled, the connection dropped, and the station gets "The database
        did not answer within N ms; ...". A station connection that is reset
        while its query runs has the statement cancelled at once.
  --max-frame BYTES
        Largest message accepted from a station (default 16777216). A larger
        or malformed message is answered with an error and its connection is
        closed.
  --frame-timeout MS
        Longest time in milliseconds a message may take to arrive once its
        first byte came (default 30000; 0: no limit). A station that is slower
        is answered with an error and its connection is closed, so a stalled
        or hostile peer cannot hold a half-read message forever. Connections
        that sit idle between messages are never closed by the server.
  --max-answer BYTES
        Largest answer sent to a station (default and most 16777216, what a
        station accepts; at least 1024). Rows are read until the answer would
        pass it; such a request is answered with the error "Answer too large:
        ..." and nothing more of its result is held.
  --peer-workers N
        Requests one station address may have running at once (default: the
        workers less a quarter, at least 1). Its further requests wait in
        order, so a station sending slow statements cannot hold every worker.
  --allow-other-queries
        Accept read-only queries besides the station's own lookups.
  --help
        Show this text.

Each request is logged as one line on standard error: time, station address,
provider, the serial (first parameter), rows and milliseconds, or the error.
)");
}

namespace {

bool parseListen(const QString &text, ServerOptions *options) {
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    QHostAddress address;
    if (!ok || port > 65535 || !address.setAddress(host))
        return false;
    options->listenAddress = address;
    options->listenPort = quint16(port);
    return true;
}

bool parseNumber(const QString &text, qint64 min, qint64 max, qint64 *out) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < min || value > max)
        return false;
    *out = value;
    return true;
}

} // namespace

int peerWorkerLimit(const ServerOptions &options) {
    if (options.peerWorkers > 0)
        return options.peerWorkers;
    return std::max(1, options.workers - std::max(1, options.workers / 4));
}

ParsedCommandLine parseCommandLine(const QStringList &arguments) {
    ParsedCommandLine parsed;
    auto fail = [&](const QString &text) {
        parsed.action = ParsedCommandLine::Action::Fail;
        parsed.text = text + QStringLiteral("\nRun tessel-apserver --help for the options.");
        return parsed;
    };
    bool haveDb = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        auto value = [&](QString *out) {
            if (i + 1 >= arguments.size())
                return false;
            *out = arguments.at(++i);
            return true;
        };
        QString text;
        qint64 number = 0;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            parsed.action = ParsedCommandLine::Action::ShowHelp;
            parsed.text = helpText();
            return parsed;
        } else if (arg == QLatin1String("--init-demo")) {
            parsed.options.initDemo = true;
        } else if (arg == QLatin1String("--db")) {
            if (!value(&text))
                return fail(QStringLiteral("--db needs a value"));
            QString error;
            if (!parseDatabaseSpec(text, &parsed.options.database, &error))
                return fail(error);
            haveDb = true;
        } else if (arg == QLatin1String("--listen")) {
            if (!value(&text) || !parseListen(text, &parsed.options))
                return fail(QStringLiteral("--listen needs ADDR:PORT, e.g. 127.0.0.1:211"));
        } else if (arg == QLatin1String("--workers")) {
            if (!value(&text) || !parseNumber(text, 1, 256, &number))
                return fail(QStringLiteral("--workers needs a number from 1 to 256"));
            parsed.options.workers = int(number);
        } else if (arg == QLatin1String("--statement-timeout")) {
            if (!value(&text) || !parseNumber(text, 0, 24 * 3600 * 1000, &number))
                return fail(QStringLiteral("--statement-timeout needs milliseconds (0: none)"));
            parsed.options.statementTimeoutMs = int(number);
        } else if (arg == QLatin1String("--max-frame")) {
            if (!value(&text) || !parseNumber(text, 1024, 0xFFFFFFFFLL, &number))
                return fail(QStringLiteral("--max-frame needs a size in bytes (at least 1024)"));
            parsed.options.maxFrame = number;
        } else if (arg == QLatin1String("--frame-timeout")) {
            if (!value(&text) || !parseNumber(text, 0, 24 * 3600 * 1000, &number))
                return fail(QStringLiteral("--frame-timeout needs milliseconds (0: none)"));
            parsed.options.frameTimeoutMs = int(number);
        } else if (arg == QLatin1String("--max-answer")) {
            if (!value(&text) || !parseNumber(text, 1024, wire::DefaultMaxFrame, &number))
                return fail(QStringLiteral("--max-answer needs a size in bytes from 1024 to %1")
                                .arg(wire::DefaultMaxFrame));
            parsed.options.maxAnswer = number;
        } else if (arg == QLatin1String("--peer-workers")) {
            if (!value(&text) || !parseNumber(text, 1, 256, &number))
                return fail(QStringLiteral("--peer-workers needs a number from 1 to 256"));
            parsed.options.peerWorkers = int(number);
        } else if (arg == QLatin1String("--allow-other-queries")) {
            parsed.options.allowOtherQueries = true;
        } else {
            // A stray value is not echoed: it may be a misplaced password.
            if (arg.startsWith(QLatin1Char('-')))
                return fail(
                    QStringLiteral("Unknown option %1").arg(arg.section(QLatin1Char('='), 0, 0)));
            return fail(QStringLiteral("Unexpected argument at position %1").arg(i));
        }
    }
    if (!haveDb)
        return fail(QStringLiteral("--db is required"));
    return parsed;
}

} // namespace apserver
