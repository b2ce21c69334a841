// The real tessel binary with no server answering: the last-chance report in
// an "Application Error" box, exit code 1, and no window shown.
//
// The station always connects to 127.0.0.1:211, so it runs in a private
// network namespace (unshare) where nothing listens. The box is a real X
// window on a private Xvfb display; xdotool finds it and presses Enter, just
// as an operator would close it.

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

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

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void failedLinkEndsStartUpWithTheReport();

  private:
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
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(work.path());
    station.start(QStringLiteral("unshare"),
                  {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                   QStringLiteral("ip link set lo up && exec \"$0\""), station_});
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
            display_, 20000);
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
    static const QRegularExpression report(QStringLiteral(
        "Exception ESocketError in module tessel at [0-9A-F]{8}\\.\\n"
        "Windows socket error: Connection refused \\(111\\), on API 'connect'\\.\\n"));
    QVERIFY2(report.match(errors).hasMatch(), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
