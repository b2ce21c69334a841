// tessel-stamp on the built station: the stamped program's --version (read
// from StationSettings, so through the settings block the program reads at
// run time) shows what was stamped, a stamp over a stamp leaves nothing of
// the first, the build's own block is the tool's, and what the tool refuses
// it refuses without writing anything. The CA's fingerprints come from
// openssl, not from the tool.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// exitCode stays -1 when the program did not start, did not finish in time or crashed. A program
// that ends by itself on Unix gives 0 to 255, so -1 can't pass for an expected code.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts the program directly, with no shell between, so each argument arrives as it stands: the
// address with a trailing blank in refusals_data depends on that. An empty workDir leaves the
// child in the test's own directory.
Run run(const QString &program, const QStringList &args, const QString &workDir = QString()) {
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.start(program, args);
    Run result;
    // waitForFinished also returns false when the program could not be started, so a missing
    // openssl or objcopy ends here too and is reported as "did not finish".
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Reaps the killed child, so that the QProcess is not destroyed with it still running.
        process.waitForFinished();
        result.err =
            QStringLiteral("did not finish: %1 %2").arg(program, args.join(QLatin1Char(' ')));
        return result;
    }
    // After a crash exitCode() means nothing, so a crash is turned into -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// A file that can't be opened gives the same empty array as an empty one. Tests that compare two
// stamped files therefore check the tool's exit code first.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE leave by a plain return, so this must be void. They record the failure but
// return only from here: the caller goes on. An existing file is truncated, which lets refusals()
// reuse the name "block" for each folder.
void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

class TestStamp : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void stampedProgramShowsItsSettings_data();
    void stampedProgramShowsItsSettings();
    void restampLeavesNothingOfTheFirst();
    void buildWritesTheToolsBlock();
    void refusals_data();
    void refusals();

  private:
    // Goes through bash, so the script needs no execute permission. It runs in dir_, so relative
    // names such as ca.pem, tessel and --out=out mean files there.
    Run stamp(const QStringList &args) {
        return run(QStringLiteral("bash"), QStringList{stamp_} + args, dir_.path());
    }
    QString path(const QString &name) const { return dir_.filePath(name); }
    // A certificate of its own (openssl), and its fingerprint as openssl prints it.
    QString makeCertificate(const QString &name, const QString &commonName);

    QString station_, stamp_, fru_;
    // Holds all that the tests write and is deleted with the test object. It lasts across test
    // functions and rows, which is why each test removes its own output folders before stamping.
    QTemporaryDir dir_;
    // Keyed by the certificate's file name. Filled in initTestCase, which Qt Test runs before the
    // _data functions that build the expected texts from it.
    QMap<QString, QString> fingerprint_;
};

// If a check fails here Qt Test runs none of the test functions, so they may rely on the paths,
// the "tessel" copy and the certificates.
void TestStamp::initTestCase() {
    station_ = qEnvironmentVariable("TESSEL_STATION");
    stamp_ = qEnvironmentVariable("TESSEL_SOURCE_DIR") + QStringLiteral("/packaging/tessel-stamp");
    fru_ = qEnvironmentVariable("TESSEL_FRU");
    QVERIFY(QFileInfo(station_).isExecutable());
    QVERIFY(QFileInfo::exists(stamp_));
    QVERIFY(dir_.isValid());
    // The tests stamp this copy, not the built program. QFile::copy keeps the permissions, so the
    // copy can be run. It must stay unstamped: every test starts from it.
    QVERIFY(QFile::copy(station_, path(QStringLiteral("tessel"))));
    makeCertificate(QStringLiteral("ca.pem"), QStringLiteral("Plant CA"));
    makeCertificate(QStringLiteral("ca2.pem"), QStringLiteral("Plant CA 2"));
    // Two certificates as a plant may keep them: openssl's subject lines
    // between them, Windows line ends.
    QByteArray both = "subject=CN = Plant CA\n" + contents(path(QStringLiteral("ca.pem"))) +
                      "subject=CN = Plant CA 2\n" + contents(path(QStringLiteral("ca2.pem")));
    // Done after joining, so the subject lines get CR LF as well as the PEM lines.
    both.replace("\n", "\r\n");
    write(path(QStringLiteral("both.pem")), both);
}

// Makes a self-signed certificate in dir_ and leaves its key beside it as name + ".key";
// refusals() needs ca.pem.key for its file with a private key. -nodes leaves the key unencrypted,
// so openssl asks for no passphrase.
QString TestStamp::makeCertificate(const QString &name, const QString &commonName) {
    const Run made =
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
             QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
             QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"), name,
             QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
             QStringLiteral("/CN=") + commonName},
            dir_.path());
    // QVERIFY can't be used in a function that returns a value; qFatal ends the whole test program
    // instead.
    if (made.exitCode != 0)
        qFatal("openssl req: %s", qPrintable(made.err));
    const Run print =
        run(QStringLiteral("openssl"),
            {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
             QStringLiteral("-sha256"), QStringLiteral("-in"), name},
            dir_.path());
    // Keeps openssl's whole line, label included, less the line end. The station must print the
    // fingerprint in just that form to match.
    fingerprint_[name] = print.out.trimmed();
    return fingerprint_[name];
}

void TestStamp::stampedProgramShowsItsSettings_data() {
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("expected"); // --version after its first line
    QTest::newRow("plain") << QStringList{QStringLiteral("--address=10.20.0.1")}
                           << QStringLiteral("server 10.20.0.1 port 211, TLS off\n");
    QTest::newRow("TLS, the system's store")
        << QStringList{QStringLiteral("--address=192.168.7.240"), QStringLiteral("--tls")}
        << QStringLiteral("server 192.168.7.240 port 211, TLS on, system trust store\n");
    QTest::newRow("TLS, the plant's CA")
        << QStringList{QStringLiteral("--address=172.31.255.254"), QStringLiteral("--tls"),
                       QStringLiteral("--ca=ca.pem")}
        << QStringLiteral("server 172.31.255.254 port 211, TLS on, 1 built-in trust anchor\n  %1\n")
               .arg(fingerprint_["ca.pem"]);
    // The fingerprints are expected in the order of the file, ca.pem before ca2.pem. The subject
    // lines must neither count as certificates nor end the search for the next one.
    QTest::newRow("TLS, two CAs between other lines, CR LF")
        << QStringList{QStringLiteral("--address=10.0.0.9"), QStringLiteral("--tls"),
                       QStringLiteral("--ca=both.pem")}
        << QStringLiteral(
               "server 10.0.0.9 port 211, TLS on, 2 built-in trust anchors\n  %1\n  %2\n")
               .arg(fingerprint_["ca.pem"], fingerprint_["ca2.pem"]);
}

void TestStamp::stampedProgramShowsItsSettings() {
    QFETCH(QStringList, settings);
    QFETCH(QString, expected);
    // Without this the copy from the row before could satisfy the checks below.
    QDir(path(QStringLiteral("out"))).removeRecursively();
    const Run stamped =
        stamp(settings + QStringList{QStringLiteral("--out=out"), QStringLiteral("tessel")});
    QVERIFY2(stamped.exitCode == 0, qPrintable(stamped.err));
    const QString copy = path(QStringLiteral("out/tessel"));
    QVERIFY(QFileInfo(copy).isExecutable());

    const Run version = run(copy, {QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.startsWith(QStringLiteral("tessel ")), qPrintable(version.out));
    QCOMPARE(version.out.section(QLatin1Char('\n'), 1), expected);
    // The tool reads the block as the program does.
    const Run shown = stamp({QStringLiteral("--show"), QStringLiteral("out/tessel")});
    QCOMPARE(shown.out, expected);

    // Only the block changed: the same size, every other byte the same.
    const QByteArray before = contents(path(QStringLiteral("tessel")));
    const QByteArray after = contents(copy);
    QCOMPARE(after.size(), before.size());
    // Positions of the first and last byte that differ; -1 while none has been found.
    qsizetype first = -1, last = -1;
    for (qsizetype i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) {
            if (first < 0)
                first = i;
            last = i;
        }
    QVERIFY(first >= 0);
    // Bounds the span of the changes by the block's size, not their place in the file. With first
    // at 1000, a last of 17383 passes (16383 apart) and 17384 fails.
    QVERIFY2(last - first < 16384,
             qPrintable(QStringLiteral("bytes %1 to %2 changed").arg(first).arg(last)));
}

void TestStamp::restampLeavesNothingOfTheFirst() {
    QDir(path(QStringLiteral("first"))).removeRecursively();
    QDir(path(QStringLiteral("second"))).removeRecursively();
    QDir(path(QStringLiteral("once"))).removeRecursively();
    Run r = stamp({QStringLiteral("--address=10.1.1.1"), QStringLiteral("--tls"),
                   QStringLiteral("--ca=both.pem"), QStringLiteral("--out=first"),
                   QStringLiteral("tessel")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // The input is the stamped copy, with neither --tls nor --ca given: both must fall back to off
    // and none, not be taken over from the first stamp.
    r = stamp({QStringLiteral("--address=10.2.2.2"), QStringLiteral("--out=second"),
               QStringLiteral("first/tessel")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Every setting is the new command line's, and the tool says TLS went.
    QVERIFY2(r.err.contains(QStringLiteral("the copy speaks plain TCP")), qPrintable(r.err));
    QCOMPARE(run(path(QStringLiteral("second/tessel")), {QStringLiteral("--version")})
                 .out.section(QLatin1Char('\n'), 1),
             QStringLiteral("server 10.2.2.2 port 211, TLS off\n"));
    r = stamp({QStringLiteral("--address=10.2.2.2"), QStringLiteral("--out=once"),
               QStringLiteral("tessel")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Compares bytes because --version would not show remains. The second block is much shorter
    // than the first with its two certificates, so anything left behind it would only be seen
    // here.
    QVERIFY2(contents(path(QStringLiteral("second/tessel"))) ==
                 contents(path(QStringLiteral("once/tessel"))),
             "stamped twice differs from stamped once");
}

// The build lays its block out with the tool: stamping the built program
// with its own settings changes no byte.
void TestStamp::buildWritesTheToolsBlock() {
    // --show prints what --version prints after its first line, so the build's own settings can be
    // read back from it.
    const QString shown = stamp({QStringLiteral("--show"), QStringLiteral("tessel")}).out;
    // Captures the address and the TLS state. A block with built-in anchors is worded otherwise
    // and does not match: --show gives only fingerprints, from which the --ca file can't be made
    // again.
    static const QRegularExpression plainOrSystemStore(
        QStringLiteral("^server (\\S+) port 211, TLS (off|on, system trust store)\\n$"));
    const QRegularExpressionMatch match = plainOrSystemStore.match(shown);
    if (!match.hasMatch())
        QSKIP("built with a CA of its own");
    QStringList settings{QStringLiteral("--address=") + match.captured(1)};
    if (match.captured(2) != QLatin1String("off"))
        settings << QStringLiteral("--tls");
    QDir(path(QStringLiteral("same"))).removeRecursively();
    const Run r =
        stamp(settings + QStringList{QStringLiteral("--out=same"), QStringLiteral("tessel")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(contents(path(QStringLiteral("same/tessel"))) ==
            contents(path(QStringLiteral("tessel"))));
}

// In these rows exit code 2 stands for options that don't go together (--ca without --tls), 1 for
// a refused value or file. "says" need only be a part of the tool's standard error.
void TestStamp::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QString out = QStringLiteral("--out=refused");
    const QString notAnAddress = QStringLiteral("not an IPv4 address a station can reach");
    // Too few parts, a part above 255, a leading zero (which some parsers read as octal, 010 as
    // 8), the unspecified address, a multicast address, a trailing blank, a host name and IPv6.
    for (const char *address : {"10.20.0", "10.20.0.256", "010.20.0.1", "0.0.0.0", "224.0.0.5",
                                "10.20.0.1 ", "plant-server", "::1"})
        QTest::addRow("address \"%s\"", address)
            << QStringList{QStringLiteral("--address=") + QLatin1String(address), out,
                           QStringLiteral("tessel")}
            << 1 << notAnAddress;
    const QString address = QStringLiteral("--address=10.20.0.1");
    QTest::newRow("a CA without TLS")
        << QStringList{address, QStringLiteral("--ca=ca.pem"), out, QStringLiteral("tessel")} << 2
        << QStringLiteral("--ca needs --tls");
    QTest::newRow("a CA file with its private key")
        << QStringList{address, QStringLiteral("--tls"), QStringLiteral("--ca=ca-and-key.pem"), out,
                       QStringLiteral("tessel")}
        << 1 << QStringLiteral("holds a private key");
    QTest::newRow("a CA file with no certificate")
        << QStringList{address, QStringLiteral("--tls"), QStringLiteral("--ca=not-pem.der"), out,
                       QStringLiteral("tessel")}
        << 1 << QStringLiteral("holds no PEM certificate");
    QTest::newRow("a certificate that is not one")
        << QStringList{address, QStringLiteral("--tls"), QStringLiteral("--ca=broken.pem"), out,
                       QStringLiteral("tessel")}
        << 1 << QStringLiteral("certificate 1 is not a readable X.509 certificate");
    QTest::newRow("more certificates than the block holds")
        << QStringList{address, QStringLiteral("--tls"), QStringLiteral("--ca=many.pem"), out,
                       QStringLiteral("tessel")}
        << 1 << QStringLiteral("of the block's 16384 bytes");
    // Schannel ignores a program's own anchors: a Windows station stamped
    // with them would refuse its server. Refused by the file's kind, before
    // any copy is written, the Linux program given first included.
    for (const char *windows : {"tessel.exe", "tessel-1.04-x64.msi"})
        QTest::addRow("a CA for a Windows station (%s)", windows)
            << QStringList{address, QStringLiteral("--tls"),  QStringLiteral("--ca=ca.pem"),
                           out,     QStringLiteral("tessel"), QLatin1String(windows)}
            << 1
            << QStringLiteral("is a Windows station: --ca does not work there; put the plant CA "
                              "into the machines' Root store (group policy) and stamp with --tls "
                              "alone");
    QTest::newRow("a file that is no program")
        << QStringList{address, out, QStringLiteral("ca.pem")} << 1
        << QStringLiteral("is no station package or program");
    // Unlike ca.pem in the row above, tessel-fru is a real program, so it gets past the check of
    // the file's kind and fails for want of the section.
    QTest::newRow("a program without the block (tessel-fru)")
        << QStringList{address, out, QStringLiteral("tessel-fru")} << 1
        << QStringLiteral("holds no station settings block (section .tessel)");
    QTest::newRow("a block of a later layout")
        << QStringList{address, out, QStringLiteral("later/tessel")} << 1
        << QStringLiteral("settings block version 2; this tessel-stamp writes version 1");
    QTest::newRow("a damaged block")
        << QStringList{address, out, QStringLiteral("damaged/tessel")} << 1
        << QStringLiteral("its settings block is damaged (line 2: address 10.20.0)");
    // "." is dir_ itself, where the original lies, so the copy would have the original's own path.
    QTest::newRow("the copy would replace the original")
        << QStringList{address, QStringLiteral("--out=."), QStringLiteral("tessel")} << 1
        << QStringLiteral("the copies would replace it");
}

void TestStamp::refusals() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    // The fixtures, once.
    if (!QFileInfo::exists(path(QStringLiteral("many.pem")))) {
        // many.pem is also the mark that the fixtures exist: the first row to run makes them all,
        // whichever row that is. Forty copies fill 16384 bytes once each takes 410 (16384 / 40 =
        // 409.6). The tool must count repeated certificates each time for that row to hold.
        QByteArray many;
        for (int i = 0; i < 40; ++i)
            many += contents(path(QStringLiteral("ca.pem")));
        write(path(QStringLiteral("many.pem")), many);
        // The certificate comes first, so the tool has to look beyond it to find the key.
        write(path(QStringLiteral("ca-and-key.pem")),
              contents(path(QStringLiteral("ca.pem"))) +
                  contents(path(QStringLiteral("ca.pem.key"))));
        write(path(QStringLiteral("not-pem.der")), QByteArray::fromBase64("MIIBAAYJKoZIhvcNAQEB"));
        // The BEGIN and END lines are in order and only the body is wrong, so the file passes as
        // PEM and must fail when the certificate itself is read.
        write(path(QStringLiteral("broken.pem")),
              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        QVERIFY(QFile::copy(fru_, path(QStringLiteral("tessel-fru"))));
        // Windows files by their first bytes, as the tool tells them.
        write(path(QStringLiteral("tessel.exe")), QByteArray("MZ") + QByteArray(510, '\0'));
        write(path(QStringLiteral("tessel-1.04-x64.msi")),
              QByteArray::fromHex("d0cf11e0a1b11ae1") + QByteArray(504, '\0'));
        // Blocks the tool never writes, put in with objcopy itself.
        for (const auto &[folder, header] :
             {std::pair{
                  "later",
                  QByteArray("tessel-station-settings 2\naddress 10.20.0.1\ntls off\nca 0\n")},
              std::pair{
                  "damaged",
                  QByteArray("tessel-station-settings 1\naddress 10.20.0\ntls off\nca 0\n")}}) {
            QVERIFY(QDir(dir_.path()).mkpath(QLatin1String(folder)));
            // Padded with zeros to the block's full size, so the section keeps its length: the
            // "later" header has 57 bytes and gets 16327 zeros.
            write(path(QStringLiteral("block")), header + QByteArray(16384 - header.size(), '\0'));
            // With a second file name objcopy writes there and leaves its input alone, so "tessel"
            // stays as it was for the other rows.
            const Run r =
                run(QStringLiteral("objcopy"),
                    {QStringLiteral("--update-section"), QStringLiteral(".tessel=block"),
                     QStringLiteral("tessel"), QLatin1String(folder) + QStringLiteral("/tessel")},
                    dir_.path());
            QVERIFY2(r.exitCode == 0, qPrintable(r.err));
            // The station itself tells a damaged block, and stops at it.
            const Run version = run(path(QLatin1String(folder) + QStringLiteral("/tessel")),
                                    {QStringLiteral("--version")});
            // Holds for both folders: the station calls a block of version 2 damaged as well,
            // while the tool has a message of its own for it.
            QCOMPARE(version.exitCode, 1);
            QVERIFY2(version.out.contains(QStringLiteral(
                         "server none: the program's settings block is damaged (line ")),
                     qPrintable(version.out));
        }
    }
    QDir(path(QStringLiteral("refused"))).removeRecursively();
    // Read before the tool runs, since the row with --out=. aims at this very file.
    const QByteArray original = contents(path(QStringLiteral("tessel")));

    const Run r = stamp(args);
    // Tells the two kinds of refusal apart, and fails for a tool that crashed or hung, which gives
    // -1.
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
    // Nothing written, nothing changed.
    QVERIFY(QDir(path(QStringLiteral("refused"))).isEmpty());
    // For the row with --out=. this is the check that counts, as "refused" is not its target.
    QVERIFY(contents(path(QStringLiteral("tessel"))) == original);
}

// Needs no display: the application object is a QCoreApplication. The .moc file is included
// because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_GUILESS_MAIN(TestStamp)
#include "test_stamp.moc"
