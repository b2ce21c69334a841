// The real tessel binary with no server answering: the last-chance report in
// an "Application Error" box, exit code 1, and no window shown.
//
// The station always connects to 127.0.0.1:211, so it runs in a private
// network namespace (unshare) where nothing listens, or where a socket
// listens that nobody accepts on (the station's connection is made by the
// system, and its hello never answered). The box is a real X
// window on a private Xvfb display; xdotool finds it and presses Enter, just
// as an operator would close it.

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Missing tools skip the test on a developer's machine; under CI they fail it.
#define REQUIRE_TOOL(condition, what)                                                              \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL(what " is required under CI");                                               \
            QSKIP(what " is not available");                                                       \
        }                                                                                          \
    } while (0)

// Runs a short helper command; its standard output, or nothing when it failed
// or did not finish in time.
std::optional<QString> run(const QString &program, const QStringList &args, const QString &display,
                           int timeoutMs = 15000) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// This program, started with it and a program inside the namespace: listens
// on 127.0.0.1:211 and becomes that program, which inherits the socket.
const char ListenSilently[] = "--listen-silently-then-run";

int listenSilentlyThenRun(const char *program) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(211);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        ::listen(listener, 16)) {
        std::perror("listen on 127.0.0.1:211");
        return 3;
    }
    ::execl(program, program, static_cast<char *>(nullptr));
    std::perror(program);
    return 4;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void failedLinkEndsStartUpWithTheReport();
    void unansweredHelloEndsStartUpWithTheReport();

  private:
    // Runs the station in its namespace (through this program's silent
    // listener when listening): the box, the exit code 1, and the report
    // on standard error matching report. *boxAfterMs: when the box came.
    void expectReport(bool listening, const QRegularExpression &report, qint64 *boxAfterMs);

    QString station_;
    QProcess xvfb_;
    QString display_;
};

void TestStartup::initTestCase() {
    station_ = qEnvironmentVariable("TESSEL_STATION");
    QVERIFY2(QFileInfo(station_).isExecutable(), "TESSEL_STATION names no executable");
    REQUIRE_TOOL(!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(), "Xvfb");
    REQUIRE_TOOL(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool");
    REQUIRE_TOOL(QProcess::execute(QStringLiteral("unshare"),
                                   {QStringLiteral("-rn"), QStringLiteral("true")}) == 0,
                 "unshare -rn (a private network namespace)");

    // -displayfd: Xvfb picks a free display and writes its number to stdout.
    xvfb_.start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                 QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                 QStringLiteral("tcp")});
    QVERIFY(xvfb_.waitForStarted());
    QByteArray number;
    QDeadlineTimer deadline(15000);
    while (!number.endsWith('\n') && !deadline.hasExpired() && xvfb_.state() == QProcess::Running) {
        xvfb_.waitForReadyRead(100);
        number += xvfb_.readAllStandardOutput();
    }
    QVERIFY2(number.endsWith('\n'), "Xvfb did not start");
    display_ = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
}

void TestStartup::cleanupTestCase() {
    if (xvfb_.state() != QProcess::NotRunning) {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000))
            xvfb_.kill();
        xvfb_.waitForFinished();
    }
}

void TestStartup::failedLinkEndsStartUpWithTheReport() {
    static const QRegularExpression report(QStringLiteral(
        "Exception ESocketError in module tessel at [0-9A-F]{8}\\.\\n"
        "Windows socket error: Connection refused \\(111\\), on API 'connect'\\.\\n"));
    qint64 boxAfterMs = 0;
    expectReport(false, report, &boxAfterMs);
}

// A server that takes the connection and never answers the hello: the
// operator gets the report within about 10 s, not a minute of nothing.
void TestStartup::unansweredHelloEndsStartUpWithTheReport() {
    static const QRegularExpression report(QStringLiteral(
        "Exception ESocketError in module tessel at [0-9A-F]{8}\\.\\n"
        "Windows socket error: Connection timed out \\(110\\), on API 'recv'\\.\\n"));
    qint64 boxAfterMs = 0;
    expectReport(true, report, &boxAfterMs);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(boxAfterMs >= 9000 && boxAfterMs < 30000, qPrintable(QString::number(boxAfterMs)));
}

void TestStartup::expectReport(bool listening, const QRegularExpression &report,
                               qint64 *boxAfterMs) {
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work.path());
    QStringList program{station_};
    if (listening)
        program = QStringList{QCoreApplication::applicationFilePath(),
                              QLatin1String(ListenSilently), station_};
    station.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("ip link set lo up && exec \"$0\" \"$@\"")} +
                      program);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(station.waitForStarted());
    auto stopStation = qScopeGuard([&] {
        if (station.state() != QProcess::NotRunning) {
            station.kill();
            station.waitForFinished();
        }
    });

    // The box appears, with no owner window; the main window never does.
    const std::optional<QString> box =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
             QStringLiteral("--name"), QStringLiteral("^Application Error$")},
            display_, 40000);
    *boxAfterMs = clock.elapsed();
    QVERIFY2(box, "no \"Application Error\" box appeared");
    // xdotool search fails when it finds nothing.
    const std::optional<QString> mainWindow =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QStringLiteral("^Tessel$")},
            display_);
    QVERIFY(!mainWindow);
    QCOMPARE(station.state(), QProcess::Running); // the box holds the program

    // Close it with Enter; repeat if the key came before the box took the focus.
    QDeadlineTimer deadline(30000);
    while (station.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), box->section(QLatin1Char('\n'), 0, 0)}, display_);
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}, display_);
        station.waitForFinished(2000);
    }
    QCOMPARE(station.state(), QProcess::NotRunning);
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 1);

    // The same report is written to standard error.
    const QString errors = QString::fromLocal8Bit(station.readAllStandardError());
    QVERIFY2(report.match(errors).hasMatch(), qPrintable(errors));
}

int main(int argc, char *argv[]) {
    if (argc == 3 && std::strcmp(argv[1], ListenSilently) == 0)
        return listenSilentlyThenRun(argv[2]);
    QCoreApplication application(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_startup.moc"
