#include "apserver/service/server_options.h"

#include <QCommandLineParser>
#include <algorithm>
#include <optional>

namespace apserver {

namespace {

// One option of the command line: how it is read and what --help says of it.
// The parser and the help are both built from the list below, so an option
// cannot be taken without its help.
struct Option {
    // The value of a number option: its bounds, what it counts, and where it
    // goes. Its error text is made from them.
    struct Number {
        enum class Unit { Count, Milliseconds, Bytes };
        qint64 min = 0;
        qint64 max = 0;
        Unit unit = Unit::Count;
        void (*store)(ServerOptions &, qint64) = nullptr;
    };
    QString name;
    QString valueName; // empty: an option without a value
    QString invalid;   // what to say when its value is missing or wrong; a number's is made
    struct Help {
        QString usage; // written after "--name "; empty: valueName
        QString text;  // wrapped to the help's width, indented by the builder
    };
    QList<Help> help; // one entry for each form, the order of --help
    QString shortName = {};
    std::optional<Number> number = {};
};

// "--workers needs a number from 1 to 256"
QString numberInvalid(const QString &name, const Option::Number &number) {
    QString wanted;
    switch (number.unit) {
    case Option::Number::Unit::Count:
        wanted = QStringLiteral("a number");
        break;
    case Option::Number::Unit::Milliseconds:
        wanted = QStringLiteral("milliseconds");
        break;
    case Option::Number::Unit::Bytes:
        wanted = QStringLiteral("a size in bytes");
        break;
    }
    const QString min = number.min == 0 && number.unit == Option::Number::Unit::Milliseconds
                            ? QStringLiteral("0 (none)")
                            : QString::number(number.min);
    return QStringLiteral("--%1 needs %2 from %3 to %4").arg(name, wanted, min).arg(number.max);
}

// A number option: its error text from its bounds.
Option numberOption(const QString &name, const QString &valueName, Option::Number number,
                    const QString &help) {
    return {name, valueName, numberInvalid(name, number), {{{}, help}}, {}, number};
}

QList<Option> makeOptions() {
    const ServerOptions defaults;
    const QString port = QString::number(wire::DefaultPort);
    return {
        {QStringLiteral("db"),
         QStringLiteral("DATABASE"),
         QStringLiteral("--db needs a value"),
         {{QStringLiteral("sqlite:PATH"),
           QStringLiteral("Serve the SQLite database file PATH, opened read-only.")},
          {QStringLiteral("postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME[?KEY=VALUE&...]"),
           QStringLiteral(
               R"t(Serve a PostgreSQL database. PORT defaults to 5432. KEY=VALUE pairs are
libpq connection parameters (sslmode=require, connect_timeout=5, ...).
Prefer leaving the password out of the URL (command lines are visible
to other users of the machine): libpq then reads PGPASSWORD or
~/.pgpass. Messages show the URL with the password as "***".)t")},
          {QStringLiteral("'host=HOST[,HOST...] dbname=DBNAME user=USER [KEY=VALUE ...]'"),
           QStringLiteral(R"t(The same in libpq's key=value form. Either form goes to libpq as
written: several hosts with target_session_attrs=prefer-standby (a
streaming standby serves the lookups), service names, TLS options.
Unless --db sets them, the connection gets TCP keep-alives and a
tcp_user_timeout of 30 s, and connect_timeout=10 (for all tries of one
connection together, and never past --statement-timeout and its
grace). A server that cannot be reached at start is logged and served
anyway: hellos are answered, lookups get "The plant database is not
reachable (...)" until it is back (with --init-demo it is an error at
start). One that refuses the login stops the start (exit 78). A connection
lost before any row of a request came is opened again and the request
run once more.
Every request runs read-only (the station's lookups in the session's
read-only default, other texts in a READ ONLY transaction that is
rolled back); give
the server a role of its own that may only read the four tables and
execute zovek.get_vpd_sasmac, for example:
  CREATE ROLE tessel_reader LOGIN PASSWORD '...';
  GRANT CONNECT ON DATABASE plant TO tessel_reader;
  GRANT USAGE ON SCHEMA public, zovek TO tessel_reader;
  GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc
      TO tessel_reader;
  GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text)
      TO tessel_reader;
At start and on every new connection the server checks its role and
refuses a privileged one: superuser, replication, bypass of row level
security, membership of pg_signal_backend, pg_read_server_files,
pg_write_server_files or pg_execute_server_program, or INSERT, UPDATE,
DELETE or TRUNCATE on a plant table (also through PUBLIC). The
package holds this as /usr/share/tessel-apserver/postgresql/role.sql.)t")}}},
        {QStringLiteral("listen"),
         QStringLiteral("ADDR:PORT"),
         QStringLiteral("--listen needs ADDR:PORT, e.g. 127.0.0.1:%1").arg(port),
         {{{},
           QStringLiteral(R"t(Address and TCP port to listen on (default %1:%2). Bind the
address the stations reach, e.g. 0.0.0.0:%2 for every interface.
Port 0 picks a free port. Once listening, the server writes
"tessel-apserver: listening on ADDR:PORT" to standard error.)t")
               .arg(defaults.listenAddress.toString(), port)}}},
        {QStringLiteral("init-demo"),
         {},
         {},
         {{{},
           QStringLiteral(R"t(Before serving, create the demo tables and data (the SQLite file is
created when missing; on PostgreSQL into the named database, which
needs a role that may create tables there). A database that already
holds the tables is left as it is.)t")}}},
        numberOption(QStringLiteral("workers"), QStringLiteral("N"),
                     {1, 256, Option::Number::Unit::Count,
                      [](ServerOptions &o, qint64 n) { o.workers = int(n); }},
                     QStringLiteral(
                         R"t(Database connections (default %1): on SQLite worker threads, each with
its own connection; on PostgreSQL connections the server's event loop
drives without waiting. A slow query holds one; the others go on
serving.)t")
                         .arg(defaults.workers)),
        numberOption(
            QStringLiteral("statement-timeout"), QStringLiteral("MS"),
            {0, 24 * 3600 * 1000, Option::Number::Unit::Milliseconds,
             [](ServerOptions &o, qint64 n) { o.statementTimeoutMs = int(n); }},
            QStringLiteral(R"t(Longest run of one statement in milliseconds (default %1; 0: no
limit). A statement over it is cancelled and answered with an error.
On PostgreSQL the server stops waiting 2 s after it if the database
does not answer at all (a hung host, a lost network): the statement is
cancelled, the connection dropped, and the station gets "The database
did not answer within N ms; ...". A station connection that is reset
while its query runs has the statement cancelled at once.)t")
                .arg(defaults.statementTimeoutMs)),
        numberOption(
            QStringLiteral("max-frame"), QStringLiteral("BYTES"),
            {1024, 0xFFFFFFFFLL, Option::Number::Unit::Bytes,
             [](ServerOptions &o, qint64 n) { o.maxFrame = n; }},
            QStringLiteral(R"t(Largest message accepted from a station (default %1). A larger
or malformed message is answered with an error and its connection is
closed.)t")
                .arg(defaults.maxFrame)),
        numberOption(
            QStringLiteral("frame-timeout"), QStringLiteral("MS"),
            {0, 24 * 3600 * 1000, Option::Number::Unit::Milliseconds,
             [](ServerOptions &o, qint64 n) { o.frameTimeoutMs = int(n); }},
            QStringLiteral(R"t(Longest time in milliseconds a message may take to arrive once its
first byte came (default %1; 0: no limit). A station that is slower
is answered with an error and its connection is closed, so a stalled
or hostile peer cannot hold a half-read message forever. Connections
that sit idle between messages are never closed by the server.)t")
                .arg(defaults.frameTimeoutMs)),
        numberOption(
            QStringLiteral("max-answer"), QStringLiteral("BYTES"),
            {1024, wire::DefaultMaxFrame, Option::Number::Unit::Bytes,
             [](ServerOptions &o, qint64 n) { o.maxAnswer = n; }},
            QStringLiteral(R"t(Largest answer sent to a station (default and most %1, what a
station accepts; at least 1024). Rows are read until the answer would
pass it; such a request is answered with the error "Answer too large:
..." and nothing more of its result is held.)t")
                .arg(wire::DefaultMaxFrame)),
        numberOption(
            QStringLiteral("peer-workers"), QStringLiteral("N"),
            {1, 256, Option::Number::Unit::Count,
             [](ServerOptions &o, qint64 n) { o.peerWorkers = int(n); }},
            QStringLiteral(R"t(Requests one station address may have running at once (default: the
workers less a quarter, at least 1). Its further requests wait in
order, so a station sending slow statements cannot hold every worker.)t")),
        {QStringLiteral("allow-peers"),
         QStringLiteral("CIDR"),
         QStringLiteral("--allow-peers needs networks such as 10.1.2.0/24,10.1.3.7"),
         {{QStringLiteral("CIDR[,CIDR...]"),
           QStringLiteral(R"t(Accept stations only from these networks, e.g. 10.1.2.0/24,10.1.3.7
(a bare address is a network of one). Default: the private networks
10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7
and fe80::/10. Loopback (127.0.0.0/8, ::1) is always accepted, for the
health check on the server's own host. A connection from anywhere else
is closed at once, unanswered; the first from each address is logged,
later ones are counted in one line a minute.)t")}}},
        {QStringLiteral("tls-cert"),
         QStringLiteral("FILE"),
         QStringLiteral("--tls-cert needs a file"),
         {{{}, QStringLiteral(R"t(The server's certificate in PEM, followed by any intermediate CA
certificates: with --tls-key, stations built or stamped with TLS
connect over TLS 1.2 or 1.3. Its subject alternative names must hold
the IP address the stations are built with. Plain stations still
connect on the same port unless --require-tls is given. On SIGHUP the
server reads the certificate and key again: new connections get them,
connected stations keep theirs; files that cannot be used are logged
and the former ones kept.)t")}}},
        {QStringLiteral("tls-key"),
         QStringLiteral("FILE"),
         QStringLiteral("--tls-key needs a file"),
         {{{},
           QStringLiteral(R"t(The certificate's private key in PEM, unencrypted. A key file others
than its owner may read (mode above 0600, or 0640 when root owns it) is
refused: exit 78.)t")}}},
        {QStringLiteral("require-tls"),
         {},
         {},
         {{{},
           QStringLiteral(R"t(Refuse plain stations: each gets the error answer "This server takes
TLS connections only: ..." and its connection is closed and logged.
Needs --tls-cert and --tls-key.)t")}}},
        numberOption(QStringLiteral("max-tls-handshakes"), QStringLiteral("N"),
                     {1, 4096, Option::Number::Unit::Count,
                      [](ServerOptions &o, qint64 n) { o.maxTlsHandshakes = int(n); }},
                     QStringLiteral(
                         R"t(TLS handshakes in progress at once (default %1). A station whose
handshake would pass it is disconnected unanswered and tries again
at its next lookup; each handshake runs within --frame-timeout.)t")
                         .arg(defaults.maxTlsHandshakes)),
        {QStringLiteral("metrics-listen"),
         QStringLiteral("ADDR:PORT"),
         QStringLiteral("--metrics-listen needs ADDR:PORT, e.g. 127.0.0.1:9470"),
         {{{},
           QStringLiteral(R"t(Also serve the monitoring over HTTP on this address and port (off by
default): GET /metrics, the server's figures in Prometheus' text
format, and GET /, the line status page, which reloads itself; any
other path or method is answered 404 or 405. It shows the stations'
addresses and counts, never a serial or the database's settings:
bind loopback (the package's default, 127.0.0.1:9470) or a network
of the plant's own, and name the monitoring hosts with
--metrics-allow-peers. At most 16 connections at once, one request
each, of at most 8 KiB, read and answered within 5 s; more are
closed unanswered. Once listening, the server writes
"tessel-apserver: monitoring on ADDR:PORT" to standard error.)t")}}},
        {QStringLiteral("metrics-allow-peers"),
         QStringLiteral("CIDR"),
         QStringLiteral("--metrics-allow-peers needs networks such as 127.0.0.1,10.1.9.0/24"),
         {{QStringLiteral("CIDR[,CIDR...]"),
           QStringLiteral(R"t(Answer the monitoring port only from these networks, as --allow-peers
does for stations (loopback always). Default: the same private
networks as for stations.)t")}}},
        {QStringLiteral("allow-other-queries"),
         {},
         {},
         {{{}, QStringLiteral(R"t(Also run read-only queries other than the station's lookups, for a
plant's own tools. Each still runs alone, read-only, within the
statement time-out and the other limits.)t")}}},
        {QStringLiteral("accept-privileged-role"),
         {},
         {},
         {{{}, QStringLiteral(R"t(Serve even when the PostgreSQL role is privileged (see --db); the
server then writes a warning naming what it found. --init-demo on
PostgreSQL needs it: the role that creates the tables owns them.)t")}}},
        {QStringLiteral("check"),
         {},
         {},
         {{{}, QStringLiteral(R"t(Check the other options and the database, then exit without
listening: reads the options as a start would, opens the database,
checks the PostgreSQL role and runs the station's key-part lookup
once (never --init-demo), and binds the --listen address (at port
0, so a running server does not collide). Prints one line,
"tessel-apserver: check passed: ..." on standard output or the problem
on standard error, and exits with the code a start would (1 also for a
database that cannot be reached now). Run it before every restart:
  tessel-apserver --check $TESSEL_APSERVER_OPTS)t")}}},
        {QStringLiteral("version"), {}, {}, {{{}, QStringLiteral("Show the version and exit.")}}},
        {QStringLiteral("help"),
         {},
         {},
         {{{}, QStringLiteral("Show this text.")}},
         QStringLiteral("h")},
    };
}

const QList<Option> &optionTable() {
    static const QList<Option> list = makeOptions();
    return list;
}

// What --help says before the options and after them.
const char *const HelpHead = R"t(Usage: tessel-apserver --db DATABASE [options]

The application server of the Tessel stations. It holds the server object
"%1" %2 with the provider
"%3", which runs one read-only SQL statement per request against the
database and answers with all result rows. By default it runs only the
station's own lookup queries, compared exactly with the texts the station is
built with; any other text is refused with "Query refused: not one of the
station's lookup queries" and logged, never run. The wire is described in
docs/protocol.md.

Options:
)t";

const char *const HelpTail = R"t(
Every option that takes a value may also be written --option=value.

Exit status:
  0   stopped by SIGTERM or SIGINT; --check passed
  1   a fault that may pass: the port is taken or the address not there yet,
      the SQLite file is not there yet, the database's set-up failed,
      --init-demo on a PostgreSQL server that cannot be reached (with --check
      also: the database cannot be reached now). systemd starts the service
      again.
  2   a bad command line. Not restarted.
  78  a configuration error: the database refuses the server's login (a
      wrong password, no password, an unknown role or database, pg_hba.conf),
      an invalid connection option, a privileged role, a SQLite file the
      server cannot read or serve, one --init-demo cannot write, or a TLS
      certificate or key it cannot use (a key file others may read among
      them). Not restarted: fix it, run --check, then restart.
A PostgreSQL server that cannot be reached (refused, timed out, starting up)
is no error at start: the server serves and says so (log, service status).

Each event is logged as one line on standard error (under systemd with its
priority, so that "journalctl -p err" shows the errors), each request as one:
time, station address, provider, the serial (first parameter), rows and
milliseconds, or the error (a database's error by its kind and code only, such
as "ERROR 22P02" or "SQLITE_ERROR", since its text may quote a value the
station sent). A station whose lookup finds the database unreachable is told
"The plant database is not reachable (server log: ...)"; the cause is in the
log, never in what a station is sent.
)t";

bool parseListen(const QString &text, QHostAddress *outAddress, quint16 *outPort) {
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
    *outAddress = address;
    *outPort = quint16(port);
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

// The option that takes a value by that name, or null.
const Option *findValueOption(const QString &name) {
    for (const Option &option : optionTable())
        if (option.name == name && !option.valueName.isEmpty())
            return &option;
    return nullptr;
}

// "--name=value" or "-name" as the parser sees it: the bare name.
QString optionName(const QString &arg) {
    QString name = arg.section(QLatin1Char('='), 0, 0);
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name;
}

// QCommandLineParser's own error texts echo what was typed (which may be a
// password) and do not say what the option wants; these texts do both right.
QString describeParseError(const QCommandLineParser &parser, const QStringList &arguments) {
    const QStringList unknown = parser.unknownOptionNames();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (arg == QLatin1String("--"))
            break;
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-"))
            continue;
        const QString name = optionName(arg);
        if (unknown.contains(name))
            return QStringLiteral("Unknown option %1").arg(arg.section(QLatin1Char('='), 0, 0));
        const Option *option = findValueOption(name);
        if (option && !arg.contains(QLatin1Char('=')) && i + 1 == arguments.size())
            return option->invalid;
        if (!option && arg.contains(QLatin1Char('=')))
            return QStringLiteral("%1 takes no value").arg(arg.section(QLatin1Char('='), 0, 0));
        if (option && !arg.contains(QLatin1Char('=')))
            ++i;
    }
    return QStringLiteral("Cannot read the command line");
}

// Position of the first argument that belongs to no option, as counted on the
// command line. Only the position is shown: the argument may be a password.
int strayArgumentPosition(const QStringList &arguments) {
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (arg == QLatin1String("--"))
            return i + 1;
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-"))
            return i;
        if (findValueOption(optionName(arg)) && !arg.contains(QLatin1Char('=')))
            ++i;
    }
    return arguments.size() - 1;
}

} // namespace

QString helpText() {
    QString text = QString::fromUtf8(HelpHead).arg(wire::ServerObjectName, wire::ServerObjectGuid,
                                                   wire::ProviderName);
    const QString indent(8, QLatin1Char(' '));
    for (const Option &option : optionTable()) {
        for (const Option::Help &help : option.help) {
            const QString value = help.usage.isEmpty() ? option.valueName : help.usage;
            text += QStringLiteral("  --") + option.name;
            if (!value.isEmpty())
                text += QLatin1Char(' ') + value;
            text += QLatin1Char('\n');
            for (const QString &line : help.text.split(QLatin1Char('\n')))
                text += indent + line + QLatin1Char('\n');
        }
    }
    return text + QString::fromUtf8(HelpTail);
}

QList<Subnet> privateNetworks() {
    QList<Subnet> networks;
    for (const char *network : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                "fc00::/7", "fe80::/10"})
        networks << QHostAddress::parseSubnet(QLatin1String(network));
    return networks;
}

bool parseSubnets(const QString &text, QList<Subnet> *out) {
    out->clear();
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = part.trimmed();
        Subnet subnet;
        if (item.contains(QLatin1Char('/'))) {
            subnet = QHostAddress::parseSubnet(item);
        } else if (QHostAddress address; address.setAddress(item)) {
            subnet = {address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        if (subnet.second < 0 || subnet.first.isNull())
            return false;
        out->append(subnet);
    }
    return !out->isEmpty();
}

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
    QCommandLineParser parser;
    // "-workers 4" reads as "--workers 4", not as the letters w, o, r, ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option &option : optionTable()) {
        QStringList names{option.name};
        if (!option.shortName.isEmpty())
            names.prepend(option.shortName);
        parser.addOption({names, QString(), option.valueName});
    }
    const bool parsedWell = parser.parse(arguments);
    if (parser.isSet(QStringLiteral("help"))) {
        parsed.action = ParsedCommandLine::Action::ShowHelp;
        parsed.text = helpText();
        return parsed;
    }
    if (!parsedWell)
        return fail(describeParseError(parser, arguments));
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument at position %1")
                        .arg(strayArgumentPosition(arguments)));
    if (parser.isSet(QStringLiteral("version"))) {
        parsed.action = ParsedCommandLine::Action::ShowVersion;
        return parsed;
    }

    ServerOptions &options = parsed.options;
    options.initDemo = parser.isSet(QStringLiteral("init-demo"));
    options.check = parser.isSet(QStringLiteral("check"));
    options.allowOtherQueries = parser.isSet(QStringLiteral("allow-other-queries"));
    options.acceptPrivilegedRole = parser.isSet(QStringLiteral("accept-privileged-role"));
    options.tlsCertFile = parser.value(QStringLiteral("tls-cert"));
    options.tlsKeyFile = parser.value(QStringLiteral("tls-key"));
    options.requireTls = parser.isSet(QStringLiteral("require-tls"));
    if (options.tlsCertFile.isEmpty() != options.tlsKeyFile.isEmpty())
        return fail(QStringLiteral("--tls-cert and --tls-key go together"));
    if (options.requireTls && options.tlsCertFile.isEmpty())
        return fail(QStringLiteral("--require-tls needs --tls-cert and --tls-key"));
    if (!parser.isSet(QStringLiteral("db")))
        return fail(QStringLiteral("--db is required"));
    QString error;
    if (!parseDatabaseSpec(parser.value(QStringLiteral("db")), &options.database, &error))
        return fail(error);
    if (parser.isSet(QStringLiteral("listen")) &&
        !parseListen(parser.value(QStringLiteral("listen")), &options.listenAddress,
                     &options.listenPort))
        return fail(findValueOption(QStringLiteral("listen"))->invalid);
    options.metrics = parser.isSet(QStringLiteral("metrics-listen"));
    if (options.metrics && !parseListen(parser.value(QStringLiteral("metrics-listen")),
                                        &options.metricsAddress, &options.metricsPort))
        return fail(findValueOption(QStringLiteral("metrics-listen"))->invalid);
    if (parser.isSet(QStringLiteral("metrics-allow-peers")) &&
        !parseSubnets(parser.value(QStringLiteral("metrics-allow-peers")),
                      &options.metricsAllowedPeers))
        return fail(findValueOption(QStringLiteral("metrics-allow-peers"))->invalid);
    if (parser.isSet(QStringLiteral("allow-peers")) &&
        !parseSubnets(parser.value(QStringLiteral("allow-peers")), &options.allowedPeers))
        return fail(findValueOption(QStringLiteral("allow-peers"))->invalid);
    for (const Option &option : optionTable()) {
        if (!option.number || !parser.isSet(option.name))
            continue;
        qint64 number = 0;
        if (!parseNumber(parser.value(option.name), option.number->min, option.number->max,
                         &number))
            return fail(option.invalid);
        option.number->store(options, number);
    }
    return parsed;
}

} // namespace apserver
