// The informational options of every program: they print and exit 0, with
// no display (the station opens no window for them) and without Qt's own
// --help-all list, which no Tessel program takes.

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestCommands : public QObject {
    Q_OBJECT
  private slots:
    void informAndExit_data();
    void informAndExit();
};

void TestCommands::informAndExit_data() {
    QTest::addColumn<QString>("program"); // the environment variable naming it
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("output"); // a pattern the whole output matches
    const QString usage = QStringLiteral("(?s)^Usage: \\S*%1 .*");
    // clang-format off
    QTest::newRow("tessel --version")  << "TESSEL_STATION" << "--version" << "(?s)^tessel \\d+\\.\\d+\\nserver \\S+ port 211, TLS .*\\n$";
    QTest::newRow("tessel --help")     << "TESSEL_STATION" << "--help"    << "(?s)^Usage: tessel\\n.*--version.*";
    QTest::newRow("tessel-fru --version") << "TESSEL_FRU" << "--version" << "^tessel-fru \\d+\\.\\d+\\n$";
    QTest::newRow("tessel-fru --help") << "TESSEL_FRU" << "--help" << usage.arg("tessel-fru") + "--out <DIR>.*";
    QTest::newRow("tessel-apserver-check --help")
        << "TESSEL_APSERVER_CHECK" << "--help" << usage.arg("tessel-apserver-check") + "--timeout <MS>.*";
    QTest::newRow("tessel-apserver --help") << "TESSEL_APSERVER" << "--help" << "(?s)^Usage: tessel-apserver .*--check.*";
    // clang-format on
}

void TestCommands::informAndExit() {
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QString, output);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable(qPrintable(program)), {option});
    QVERIFY(process.waitForFinished(30000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, qPrintable(err));
    QVERIFY2(QRegularExpression(output).match(out).hasMatch(), qPrintable(out));
    QVERIFY2(!out.contains(QLatin1String("--help-all")), qPrintable(out));
    QVERIFY2(err.isEmpty(), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestCommands)
#include "test_commands.moc"
