// tessel-apserver-check: asks a running tessel-apserver whether it serves, the
// way a station would, for an operator or a monitoring system. Exit codes and
// the output line follow the Nagios plugin convention.

#include "error/error.h"
#include "vpd/lookups.h"
#include "wire/frame.h"
#include "wire/messages.h"
#include "wire/server_object_names.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <cstdio>

namespace {

enum ExitCode { Ok = 0, Critical = 2, Unknown = 3 };

const QString UsageHint = QStringLiteral("Run tessel-apserver-check --help for the options.");

// One line, as monitoring reads only the first: a database's text may span
// several (ERROR, DETAIL, HINT).
int report(ExitCode code, const QString &text) {
    static const char *const states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    static const QRegularExpression lineBreaks(QStringLiteral("\\s*\\n\\s*"));
    const QString line = text.trimmed().replace(lineBreaks, QStringLiteral("; "));
    std::printf("TESSEL-APSERVER %s - %s\n", states[code], line.toUtf8().constData());
    return code;
}

// One connection to the server with blocking, time-limited request and answer.
class CheckLink {
  public:
    explicit CheckLink(int timeoutMs) : timeoutMs_(timeoutMs) {}

    bool connectTo(const QString &host, quint16 port, QString *error) {
        socket_.connectToHost(host, port);
        if (socket_.waitForConnected(timeoutMs_))
            return true;
        *error = socket_.errorString();
        return false;
    }

    // The answer, or an empty map with *error set.
    QCborMap request(const QCborMap &message, QString *error) {
        socket_.write(wire::encodeFrame(message));
        QDeadlineTimer deadline(timeoutMs_);
        for (;;) {
            QCborMap answer;
            switch (reader_.next(&answer, error)) {
            case wire::FrameReader::Status::Ready:
                return answer;
            case wire::FrameReader::Status::TooLarge:
            case wire::FrameReader::Status::Malformed:
                *error = QStringLiteral("not a Tessel answer (%1)").arg(*error);
                return {};
            case wire::FrameReader::Status::NeedMore:
                break;
            }
            if (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime()))) {
                *error = socket_.state() == QAbstractSocket::ConnectedState
                             ? QStringLiteral("no answer within %1 ms").arg(timeoutMs_)
                             : QStringLiteral("connection closed by the server");
                return {};
            }
            reader_.append(socket_.readAll());
        }
    }

  private:
    int timeoutMs_;
    QTcpSocket socket_;
    // A probe needs no large answers; anything bigger is not our server.
    wire::FrameReader reader_{1024 * 1024};
};

QString milliseconds(qint64 ns) {
    return QString::number(double(ns) / 1e6, 'f', 1);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessel-apserver-check"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks that a tessel-apserver answers: connects, says hello to the server object, "
        "sends a ping and runs the station's key-part lookup for a serial no board has.\n"
        "Prints one line with what it found and how long each step took, and exits "
        "0 (OK), 2 (CRITICAL: no answer, a wrong answer or a database error) or "
        "3 (UNKNOWN: bad usage), as Nagios and Zabbix expect."));
    // Not addHelpOption(): its --help-all lists Qt's own options, which a
    // program without a window does not take.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this text."));
    parser.addOption(helpOption);
    parser.addVersionOption();
    parser.addOptions({
        {QStringLiteral("host"), QStringLiteral("Address of the server (default 127.0.0.1)."),
         QStringLiteral("ADDR"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("TCP port of the server (default 211)."),
         QStringLiteral("PORT"), QStringLiteral("211")},
        {QStringLiteral("timeout"),
         QStringLiteral("Longest wait for each step in milliseconds (default 5000)."),
         QStringLiteral("MS"), QStringLiteral("5000")},
    });
    if (!parser.parse(app.arguments()))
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
    const QString host = parser.value(QStringLiteral("host"));
    const QString where = QStringLiteral("%1:%2").arg(host).arg(port);

    CheckLink link(timeoutMs);
    QString error;
    QElapsedTimer step;
    step.start();
    if (!link.connectTo(host, quint16(port), &error))
        return report(Critical, QStringLiteral("cannot connect to %1: %2").arg(where, error));
    const qint64 connectNs = step.nsecsElapsed();

    step.restart();
    const QCborMap helloAnswer = link.request(
        wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName}), &error);
    const qint64 helloNs = step.nsecsElapsed();
    if (helloAnswer.isEmpty())
        return report(Critical, QStringLiteral("hello to %1: %2").arg(where, error));
    if (wire::messageType(helloAnswer) == wire::type::Error)
        return report(
            Critical,
            QStringLiteral("hello to %1 refused: %2").arg(where, wire::errorText(helloAnswer)));
    wire::HelloAnswer hello;
    if (!wire::fromCbor(helloAnswer, &hello, &error))
        return report(
            Critical,
            QStringLiteral("%1 does not answer like a Tessel server: %2").arg(where, error));

    step.restart();
    const QCborMap pong = link.request(wire::pingRequest(), &error);
    const qint64 pingNs = step.nsecsElapsed();
    if (wire::messageType(pong) != wire::type::Pong)
        return report(Critical, QStringLiteral("ping to %1: %2")
                                    .arg(where, pong.isEmpty() ? error : wire::errorText(pong)));

    // The station's own key-part lookup, which a default server accepts, for a
    // serial no board has: the database is read, and nothing is found.
    QString lookup;
    try {
        lookup = lookupSql(hello.dialect, LookupPath::KeyPartLookup);
    } catch (const Error &e) {
        return report(Critical, QStringLiteral("%1: %2").arg(where, e.message()));
    }
    step.restart();
    const QCborMap result = link.request(
        wire::toCbor(wire::QueryRequest{wire::ProviderName, lookup, {wire::Cell()}}), &error);
    const qint64 queryNs = step.nsecsElapsed();
    const QString found = QStringLiteral("%1 (%2) at %3").arg(hello.server, hello.dialect, where);
    if (result.isEmpty())
        return report(Critical, QStringLiteral("%1, query: %2").arg(found, error));
    if (wire::messageType(result) == wire::type::Error)
        return report(Critical,
                      QStringLiteral("%1, database error: %2").arg(found, wire::errorText(result)));
    wire::QueryResult rows;
    if (!wire::fromCbor(result, &rows, &error))
        return report(Critical, QStringLiteral("%1, query: %2").arg(found, error));

    // Text for people, then the performance data after "|" for graphs.
    return report(Ok, QStringLiteral("%1: connect %2 ms, hello %3 ms, ping %4 ms, query %5 ms"
                                     " | connect=%2ms hello=%3ms ping=%4ms query=%5ms")
                          .arg(found, milliseconds(connectNs), milliseconds(helloNs),
                               milliseconds(pingNs), milliseconds(queryNs)));
}
