// tessel-apserver-check: asks a running tessel-apserver whether it serves, the
// way a station would, for an operator or a monitoring system. Exit codes and
// the output line follow the Nagios plugin convention.

#include "error/error.h"
#include "vpd/lookups.h"
#include "wire/blocking_client.h"
#include "wire/server_object_names.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <optional>

namespace {

enum ExitCode { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// A certificate that ends this soon is a warning: time to renew it.
constexpr int RenewWithinDays = 30;

const QString UsageHint = QStringLiteral("Run tessel-apserver-check --help for the options.");

// A probe needs no large answers; anything bigger is not our server.
constexpr qint64 MaxAnswer = 1024 * 1024;

// One line, as monitoring reads only the first: a database's text may span
// several (ERROR, DETAIL, HINT).
int report(ExitCode code, const QString &text) {
    static const char *const states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    static const QRegularExpression lineBreaks(QStringLiteral("\\s*\\n\\s*"));
    const QString line = text.trimmed().replace(lineBreaks, QStringLiteral("; "));
    std::printf("TESSEL-APSERVER %s - %s\n", states[code], line.toUtf8().constData());
    return code;
}

struct CheckOptions {
    QString host;
    quint16 port = 0;
    int timeoutMs = 0; // for each step
    bool tls = false;
    QList<QSslCertificate> anchors; // with tls; empty: the system's store
};

// The options, or the exit code when there is nothing to check (--help, bad
// usage). --version prints and exits here.
std::optional<int> readCommandLine(const QStringList &arguments, CheckOptions *options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks that a tessel-apserver answers: connects, says hello to the server object, "
        "sends a ping and runs the station's key-part lookup for a serial no board has.\n"
        "Prints one line with what it found and how long each step took, and exits "
        "0 (OK), 1 (WARNING: with --tls, the server's certificate expires within 30 days), "
        "2 (CRITICAL: no answer, a wrong answer, a database error, or with --tls a "
        "certificate that is untrusted, expired or not for the address) or "
        "3 (UNKNOWN: bad usage), as Nagios and Zabbix expect."));
    // Not addHelpOption(): its --help-all lists Qt's own options, which a
    // program without a window does not take.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this text."));
    parser.addOption(helpOption);
    parser.addVersionOption();
    const QString defaultPort = QString::number(wire::DefaultPort);
    parser.addOptions({
        {QStringLiteral("host"), QStringLiteral("Address of the server (default 127.0.0.1)."),
         QStringLiteral("ADDR"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"),
         QStringLiteral("TCP port of the server (default %1).").arg(defaultPort),
         QStringLiteral("PORT"), defaultPort},
        {QStringLiteral("timeout"),
         QStringLiteral("Longest wait for each step in milliseconds (default 5000)."),
         QStringLiteral("MS"), QStringLiteral("5000")},
        {QStringLiteral("tls"),
         QStringLiteral("Connect over TLS as a TLS station does: the certificate must chain to "
                        "the system's trust store (or --tls-ca) and name the --host address.")},
        {QStringLiteral("tls-ca"),
         QStringLiteral("With --tls: trust only the PEM certificates in FILE, as a station "
                        "stamped with them does."),
         QStringLiteral("FILE")},
    });
    if (!parser.parse(arguments))
        return report(Unknown, parser.errorText() + QLatin1Char(' ') + UsageHint);
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return Ok;
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return report(Unknown, QStringLiteral("unexpected argument. ") + UsageHint);
    bool portOk = false, timeoutOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    const int timeoutMs = parser.value(QStringLiteral("timeout")).toInt(&timeoutOk);
    if (!portOk || port == 0 || port > 65535)
        return report(Unknown,
                      QStringLiteral("--port needs a number from 1 to 65535. ") + UsageHint);
    if (!timeoutOk || timeoutMs <= 0)
        return report(Unknown, QStringLiteral("--timeout needs milliseconds. ") + UsageHint);
    *options = CheckOptions{parser.value(QStringLiteral("host")),
                            quint16(port),
                            timeoutMs,
                            parser.isSet(QStringLiteral("tls")),
                            {}};
    if (parser.isSet(QStringLiteral("tls-ca"))) {
        QFile file(parser.value(QStringLiteral("tls-ca")));
        if (!options->tls)
            return report(Unknown, QStringLiteral("--tls-ca needs --tls. ") + UsageHint);
        if (file.open(QIODevice::ReadOnly))
            options->anchors = QSslCertificate::fromData(file.readAll());
        if (options->anchors.isEmpty())
            return report(
                Unknown, QStringLiteral("--tls-ca: no PEM certificate in %1").arg(file.fileName()));
    }
    return std::nullopt;
}

// A station's first exchange, one step a call, each timed. A step that fails
// leaves the line that ends the check in problem().
class Probe {
  public:
    explicit Probe(const CheckOptions &options)
        : options_(options), where_(QStringLiteral("%1:%2").arg(options.host).arg(options.port)) {
        if (options.tls)
            link_.useTls(options.anchors);
    }

    bool connect() {
        clock_.start();
        if (!link_.connectTo(options_.host, options_.port, QDeadlineTimer(options_.timeoutMs)))
            return failed(
                QStringLiteral("cannot connect to %1: %2").arg(where_, link_.failure().text));
        timed(QStringLiteral("connect"));
        return true;
    }

    bool hello() {
        clock_.restart();
        const auto answer = ask<wire::HelloAnswer>(
            wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName}));
        timed(QStringLiteral("hello"));
        if (!answer) {
            const wire::ClientFailure &failure = link_.failure();
            switch (failure.kind) {
            case wire::ClientFailure::Kind::Refused:
                return failed(QStringLiteral("hello to %1 refused: %2").arg(where_, failure.text));
            case wire::ClientFailure::Kind::BadAnswer:
                return failed(QStringLiteral("%1 does not answer like a Tessel server: %2")
                                  .arg(where_, failure.text));
            default:
                return failed(QStringLiteral("hello to %1: %2").arg(where_, linkProblem()));
            }
        }
        hello_ = *answer;
        return true;
    }

    bool ping() {
        clock_.restart();
        const auto pong = link_.request(wire::pingRequest(), QDeadlineTimer(options_.timeoutMs));
        timed(QStringLiteral("ping"));
        if (pong && wire::messageType(*pong) == wire::type::Pong)
            return true;
        return failed(QStringLiteral("ping to %1: %2")
                          .arg(where_, pong ? wire::errorText(*pong) : linkProblem()));
    }

    // The station's own key-part lookup, which a default server accepts, for
    // a serial no board has: the database is read, and nothing is found.
    bool query() {
        QString lookup;
        try {
            lookup = lookupSql(hello_.dialect, LookupPath::KeyPartLookup);
        } catch (const Error &e) {
            return failed(QStringLiteral("%1: %2").arg(where_, e.message()));
        }
        clock_.restart();
        const auto rows = ask<wire::QueryResult>(
            wire::toCbor(wire::QueryRequest{wire::ProviderName, lookup, {wire::Cell()}}));
        timed(QStringLiteral("query"));
        if (rows)
            return true;
        const wire::ClientFailure &failure = link_.failure();
        switch (failure.kind) {
        case wire::ClientFailure::Kind::Refused:
            return failed(QStringLiteral("%1, database error: %2").arg(found(), failure.text));
        case wire::ClientFailure::Kind::BadAnswer:
            return failed(QStringLiteral("%1, query: %2").arg(found(), failure.text));
        default:
            return failed(QStringLiteral("%1, query: %2").arg(found(), linkProblem()));
        }
    }

    QString problem() const { return problem_; }

    // With TLS: the certificate's end when it is near (a warning), else empty.
    QString certificateEnding() const {
        const QDateTime expiry = link_.peerCertificate().expiryDate();
        if (!options_.tls || !expiry.isValid() ||
            QDateTime::currentDateTimeUtc().daysTo(expiry) >= RenewWithinDays)
            return {};
        return QStringLiteral("the TLS certificate of %1 expires on %2: renew it")
            .arg(where_, expiry.toUTC().toString(Qt::ISODate));
    }

    // Text for people, then the performance data after "|" for graphs.
    QString summary() const {
        QStringList text, data;
        for (const auto &[step, ns] : steps_) {
            const QString ms = QString::number(double(ns) / 1e6, 'f', 1);
            text << QStringLiteral("%1 %2 ms").arg(step, ms);
            data << QStringLiteral("%1=%2ms").arg(step, ms);
        }
        return QStringLiteral("%1%2: %3 | %4")
            .arg(found(), options_.tls ? QStringLiteral(" over TLS") : QString(),
                 text.join(QStringLiteral(", ")), data.join(QLatin1Char(' ')));
    }

  private:
    // A request and its answer read as Answer, within one step's time.
    template <typename Answer> std::optional<Answer> ask(const QCborMap &request) {
        const QDeadlineTimer deadline(options_.timeoutMs);
        if (!link_.send(wire::encodeFrame(request), deadline))
            return std::nullopt;
        return link_.receiveAnswer<Answer>(deadline);
    }

    // The link's failure in the check's words.
    QString linkProblem() const {
        const wire::ClientFailure &failure = link_.failure();
        if (failure.kind == wire::ClientFailure::Kind::BadFrame)
            return QStringLiteral("not a Tessel answer (%1)").arg(failure.text);
        if (failure.timedOut())
            return QStringLiteral("no answer within %1 ms").arg(options_.timeoutMs);
        return QStringLiteral("connection closed by the server");
    }

    QString found() const {
        return QStringLiteral("%1 (%2) at %3").arg(hello_.server, hello_.dialect, where_);
    }

    void timed(const QString &step) { steps_.append({step, clock_.nsecsElapsed()}); }

    bool failed(const QString &problem) {
        problem_ = problem;
        return false;
    }

    const CheckOptions options_;
    const QString where_;
    wire::BlockingClient link_{MaxAnswer};
    wire::HelloAnswer hello_;
    QElapsedTimer clock_;
    QList<std::pair<QString, qint64>> steps_; // each step's name and nanoseconds
    QString problem_;
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessel-apserver-check"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSEL_VERSION));

    CheckOptions options;
    if (const std::optional<int> exitCode = readCommandLine(app.arguments(), &options))
        return *exitCode;
    Probe probe(options);
    if (!probe.connect() || !probe.hello() || !probe.ping() || !probe.query())
        return report(Critical, probe.problem());
    if (const QString ending = probe.certificateEnding(); !ending.isEmpty())
        return report(Warning, ending + QStringLiteral("; ") + probe.summary());
    return report(Ok, probe.summary());
}
