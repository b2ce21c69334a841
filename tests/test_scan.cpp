// The scan as the operator does it: serials typed into Edit1 of the real
// window and ended by Enter, against a real tessel-apserver on SQLite and on
// PostgreSQL holding tests/scan_fixture.sql. VPD.TXT is checked byte for byte.

#include "dblink/remote_query.h"
#include "station/Unit1.h"
#include "station/message_box.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/generated_locales.h"
#include "tests/support/station_window.h"
#include "tests/support/vpd_blocks.h"
#include "vpd/time_stamp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The board-run entries as the operator types them; the file holds them
// trimmed: "MB-X1", "BP Y2", "2U".
const QString TypedMainboardName = QStringLiteral("  MB-X1 ");
const QString TypedBackplaneName = QStringLiteral("\tBP Y2");
const QString TypedBackplaneType = QStringLiteral("2U  ");

const QString Z = QStringLiteral("Zanthe Systems");
const QString O = QStringLiteral("Ombrel");

// Records every run: the working directory, and a copy of VPD.TXT as it was
// handed off.
const QByteArray SendBat = "n=$(cat handoff.log 2>/dev/null | wc -l)\n"
                           "cp VPD.TXT handed-$n.TXT\n"
                           "pwd >> handoff.log\n";

QStringList handOffs() {
    QFile file(QStringLiteral("handoff.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// This process's children that still run the shell or have ended unreaped,
// as "pid comm state", from /proc: "pid (comm) state ppid ...".
QStringList handOffChildren() {
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    QStringList children;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : pids) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QByteArray comm = stat.mid(open + 1, close - open - 1);
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (open > 0 && fields.size() > 1 && fields[1] == self &&
            (fields[0] == "Z" || comm == "sh"))
            children << QStringLiteral("%1 %2 %3").arg(pid, comm, fields[0]);
    }
    return children;
}

} // namespace

class TestScan : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void vpdFile_data();
    void vpdFile();
    void vpdFileInTheLocaleCodeSet_data();
    void vpdFileInTheLocaleCodeSet();
    void notFound_data();
    void notFound();
    void notFoundRemovesTheLastFile_data();
    void notFoundRemovesTheLastFile();
    void keyOtherThanEnterDoesNothing_data();
    void keyOtherThanEnterDoesNothing();
    void sendBatRunsOncePerFoundScan();
    void missingSendBatStillLogsCompletion();
    void handOffLeavesNoZombie();
    void fileErrorKeepsTheScanText();
    void keysTypedDuringAScanFollowIt();
    void errorLeavesTheScanTextSelected_data();
    void errorLeavesTheScanTextSelected();
    void idleStationsScanOnThroughAServerRestart_data();
    void idleStationsScanOnThroughAServerRestart();
    void lookupErrorKeepsTheScanText();

  private:
    // A window on the dialect's server, confirmed into ScanMode; skips the
    // test when that server is not configured.
    std::unique_ptr<TForm1> openStation(const QString &dialect);
    ApserverProcess *server(const QString &dialect) const;
    void scan(TForm1 *form, const QString &text);
    void addDialects();

    QTemporaryDir dataDir_;
    GeneratedLocales locales_;
    std::unique_ptr<ApserverProcess> sqliteServer_;
    std::unique_ptr<ApserverProcess> postgresServer_;
    std::unique_ptr<QTemporaryDir> workDir_;
    QString startDir_;
};

void TestScan::initTestCase() {
    startDir_ = QDir::currentPath();
    sqliteServer_ = std::make_unique<ApserverProcess>(
        createSqliteDatabase(dataDir_.filePath(QStringLiteral("plant.db")), scanFixtureSql()));
    QVERIFY(sqliteServer_->start());
    if (postgresConfigured()) {
        postgresServer_ =
            std::make_unique<ApserverProcess>(createPostgresDatabase(scanFixtureSql()));
        QVERIFY(postgresServer_->start());
    }
    for (const char *name : {"zh_TW.BIG5", "zh_TW.UTF-8"})
        QVERIFY2(locales_.generate(QString::fromLatin1(name)), qPrintable(locales_.error()));
    // Every box is answered through the seam and recorded, so none can block.
    for (int i = 0; i < 1000; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);
}

void TestScan::init() {
    takeAnsweredMessageBoxes();
    workDir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(workDir_->path()));
    QVERIFY(writeFile(fixture::SendBatFile, SendBat));
}

void TestScan::cleanup() {
    QDir::setCurrent(startDir_);
    workDir_.reset();
    // A test that failed while its server was stopped leaves it stopped.
    for (ApserverProcess *stopped : {sqliteServer_.get(), postgresServer_.get()}) {
        if (stopped && stopped->processId() == 0)
            QVERIFY(stopped->start());
    }
}

void TestScan::addDialects() {
    QTest::addColumn<QString>("dialect");
}

ApserverProcess *TestScan::server(const QString &dialect) const {
    return dialect == QLatin1String("sqlite") ? sqliteServer_.get() : postgresServer_.get();
}

std::unique_ptr<TForm1> TestScan::openStation(const QString &dialect) {
    if (!server(dialect)) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            qFatal("TESSEL_TEST_PG is not set under CI");
        return nullptr;
    }
    pointStationAt(server(dialect)->port());
    auto form = showStation();
    startShift(*form, {TypedMainboardName, TypedBackplaneName, TypedBackplaneType});
    return form;
}

#define OPEN_STATION(form, dialect)                                                                \
    auto form = openStation(dialect);                                                              \
    if (!form)                                                                                     \
        QSKIP("TESSEL_TEST_PG is not set: no PostgreSQL server for this test");                    \
    QVERIFY(form->Edit1->isEnabled())

void TestScan::scan(TForm1 *form, const QString &text) {
    QTest::keyClicks(form->Edit1, text);
    QTest::keyClick(form->Edit1, Qt::Key_Return);
}

// The log's lines, each checked to start with a time stamp of the scan's
// time; returns them without it.
static QStringList logWithoutTimeStamps(TForm1 *form, const QDateTime &before,
                                        const QDateTime &after) {
    QStringList lines = form->Memo1->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString first = stationTimeStampText(before);
    const QString last = stationTimeStampText(after);
    for (QString &line : lines) {
        if (line.startsWith(first + QStringLiteral(" : ")))
            line = line.mid(first.size());
        else if (line.startsWith(last + QStringLiteral(" : ")))
            line = line.mid(last.size());
        else
            line = QStringLiteral("<no time stamp> ") + line;
    }
    return lines;
}

void TestScan::vpdFile_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("scanText");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray keyPartMainboard =
        crlf(mainboardBlock("2026/03/07-09:05", Z, "1MB0001", "5D2F7A0100000001", Z) +
             globalBlock(1, 0));
    const QByteArray assembly =
        crlf(mainboardBlock("2026/03/07-09:05", O, "1MB0201", "5D2F7A01ABCDEF01", Z) +
             mainboardBlock("2026/03/06-23:59", Z, "1MB0301", "", Z) +
             backplaneBlock("Q123B0001", "2026/03/07-09:06", O, "2BP0202", O) +
             backplaneBlock("SUBAT001", "2026/03/06-00:00", Z, "2BP0302", O) + globalBlock(1, 1));

    // clang-format off
    for (const char *dialect : {"sqlite", "postgresql"}) {
        // Found as a key part: the status record of the same serial (a
        // backplane model) is not consulted.
        QTest::addRow("%s key part, mainboard", dialect)
            << dialect << "1MB0001" << keyPartMainboard;
        QTest::addRow("%s key part, mainboard then other part", dialect)
            << dialect << "1DUAL001"
            << crlf(mainboardBlock("2026/01/02-03:04", Z, "1DUAL001", "", Z) + productLines(Z) +
                    globalBlock(0, 0));
        QTest::addRow("%s status, backplane", dialect)
            << dialect << "2BP0009"
            << crlf(backplaneBlock("", "2026/02/28-23:59", O, "2BP0009", O) + globalBlock(0, 1));
        QTest::addRow("%s status, mainboard with its own SAS address", dialect)
            << dialect << "1MB0100"
            << crlf(mainboardBlock("2026/02/01-00:00", Z, "1MB0100", "5D2F7A01FFFFFFFF", Z) +
                    globalBlock(1, 0));
        QTest::addRow("%s assembly with sub-assembly", dialect)
            << dialect << "Q123B0001" << assembly;
        QTest::addRow("%s assembly, trailing blanks trimmed", dialect)
            << dialect << "Q123B0001  " << assembly;
        QTest::addRow("%s assembly over a cycle", dialect)
            << dialect << "QCYC0001"
            << crlf(mainboardBlock("2026/03/10-10:03", "", "1MB0501", "", Z) + globalBlock(1, 0));
        // Every record of a board recorded twice is a block of its own.
        QTest::addRow("%s assembly with duplicate records", dialect)
            << dialect << "QDUP0001"
            << crlf(mainboardBlock("2026/03/11-11:01", "", "1MB0701", "", Z) +
                    mainboardBlock("2026/03/11-11:01", "", "1MB0701", "", Z) +
                    backplaneBlock("SUBDUP01", "2026/03/11-10:30", "", "2BP0702", O) +
                    backplaneBlock("SUBDUP01", "2026/03/11-10:30", "", "2BP0702", O) +
                    globalBlock(1, 1));
        // Lower-case q: no assembly walk; the status record of the unit itself.
        QTest::addRow("%s lower-case q", dialect)
            << dialect << "qlower01"
            << crlf(mainboardBlock("2026/04/05-06:07", "", "qlower01", "", "") + globalBlock(1, 0));
        // Leading blank: key part, then the status record of the trimmed
        // serial, a unit of another model.
        QTest::addRow("%s leading blank before Q", dialect)
            << dialect << " Q123B0001" << crlf(productLines("") + globalBlock(0, 0));
    }
    // clang-format on
}

void TestScan::vpdFile() {
    QFETCH(QString, dialect);
    QFETCH(QString, scanText);
    QFETCH(QByteArray, expected);
    OPEN_STATION(form, dialect);

    const QDateTime before = QDateTime::currentDateTime();
    scan(form.get(), scanText);
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(readFile(fixture::VpdFile), expected);
    QCOMPARE(logWithoutTimeStamps(form.get(), before, after),
             QStringList{QStringLiteral(" : S/N(%1) 已完成").arg(scanText)});
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(form->Edit1->hasFocus());
    QVERIFY(!form->ClientDataSet1->Active());
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    // send.bat got the finished file.
    QTRY_COMPARE(handOffs().size(), 1);
    QCOMPARE(readFile(QStringLiteral("handed-0.TXT")), expected);
}

void TestScan::vpdFileInTheLocaleCodeSet_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("mainboardName");
    QTest::addColumn<QByteArray>("nameBytes");

    for (const char *dialect : {"sqlite", "postgresql"}) {
        // clang-format off
        QTest::addRow("%s Big5", dialect)
            << dialect << "zh_TW.BIG5" << "伺服器主板" << QByteArray("\xA6\xF8\xAA\x41\xBE\xB9\xA5\x44\xAA\x4F");
        QTest::addRow("%s Big5, a character it cannot hold", dialect)
            << dialect << "zh_TW.BIG5" << "主板ß" << QByteArray("\xA5\x44\xAA\x4F?");
        QTest::addRow("%s UTF-8", dialect)
            << dialect << "zh_TW.UTF-8" << "伺服器主板" << QStringLiteral("伺服器主板").toUtf8();
        // clang-format on
    }
}

// The operator types a Chinese mainboard name; VPD.TXT holds it in the code
// set of the station's locale, every other byte as in any locale.
void TestScan::vpdFileInTheLocaleCodeSet() {
    QFETCH(QString, dialect);
    QFETCH(QString, locale);
    QFETCH(QString, mainboardName);
    QFETCH(QByteArray, nameBytes);
    const LocaleEnvironment environment(locales_, locale);
    OPEN_STATION(form, dialect);
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    QTest::mouseClick(form->edtMBNAME, Qt::LeftButton);
    // Chinese comes from the input method, as text it commits.
    QInputMethodEvent commit;
    commit.setCommitString(mainboardName);
    QApplication::sendEvent(form->edtMBNAME, &commit);
    QTest::mouseClick(form->edtBPNAME, Qt::LeftButton);
    QTest::keyClicks(form->edtBPNAME, TypedBackplaneName);
    QTest::mouseClick(form->edtBPTYPE, Qt::LeftButton);
    QTest::keyClicks(form->edtBPTYPE, TypedBackplaneType);
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    scan(form.get(), QStringLiteral("1MB0001"));

    QByteArray expected =
        crlf(mainboardBlock("2026/03/07-09:05", Z, "1MB0001", "5D2F7A0100000001", Z) +
             globalBlock(1, 0));
    expected.replace("board.product_name = MB-X1", "board.product_name = " + nameBytes);
    QCOMPARE(readFile(QStringLiteral("VPD.TXT")), expected);
    QCOMPARE(form->Edit1->text(), QString());
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
}

void TestScan::notFound_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("scanText");
    // clang-format off
    for (const char *dialect : {"sqlite", "postgresql"}) {
        QTest::addRow("%s unknown serial: key part and status lookups", dialect)
            << dialect << "NOSUCH01";
        // The status table knows QFAN0001; an assembly that finds no board
        // tries no other lookup.
        QTest::addRow("%s assembly without boards", dialect) << dialect << "QFAN0001";
        QTest::addRow("%s empty scan text", dialect) << dialect << "";
        QTest::addRow("%s blank scan text", dialect) << dialect << "   ";
    }
    // clang-format on
}

void TestScan::notFound() {
    QFETCH(QString, dialect);
    QFETCH(QString, scanText);
    OPEN_STATION(form, dialect);

    const QDateTime before = QDateTime::currentDateTime();
    scan(form.get(), scanText);
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(logWithoutTimeStamps(form.get(), before, after),
             QStringList{QStringLiteral(" : S/N(%1) 搜尋不到資料").arg(scanText)});
    QVERIFY(!QFile::exists(fixture::VpdFile));
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(form->Edit1->hasFocus());
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
}

void TestScan::notFoundRemovesTheLastFile_data() {
    QTest::addColumn<QString>("dialect");
    // clang-format off
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
    // clang-format on
}

void TestScan::notFoundRemovesTheLastFile() {
    QFETCH(QString, dialect);
    OPEN_STATION(form, dialect);
    scan(form.get(), fixture::KeyPartSerial);
    QVERIFY(QFile::exists(fixture::VpdFile));
    QTRY_COMPARE(handOffs().size(), 1);
    scan(form.get(), QStringLiteral("NOSUCH01"));
    QVERIFY(!QFile::exists(fixture::VpdFile));
    QCOMPARE(form->Memo1->toPlainText().count(QStringLiteral("搜尋不到資料")), 1);
}

void TestScan::keyOtherThanEnterDoesNothing_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // as X11 delivers it

    const int ctrl = Qt::ControlModifier;
    const int ctrlPad = Qt::ControlModifier | Qt::KeypadModifier;
    const int ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    const int alt = Qt::AltModifier, altPad = Qt::AltModifier | Qt::KeypadModifier;
    // clang-format off
    QTest::newRow("Escape")            << int(Qt::Key_Escape) << 0         << "\x1b";
    // A line feed (code 10) is not Enter.
    QTest::newRow("Ctrl+J")            << int(Qt::Key_J)      << ctrl      << "\n";
    // Ctrl+Enter comes with the text of Enter, yet types a line feed.
    QTest::newRow("Ctrl+Return")       << int(Qt::Key_Return) << ctrl      << "\r";
    QTest::newRow("Ctrl+keypad Enter") << int(Qt::Key_Enter)  << ctrlPad   << "\r";
    QTest::newRow("Ctrl+Shift+Return") << int(Qt::Key_Return) << ctrlShift << "\r";
    // Alt+Enter, a system key on Windows, types nothing.
    QTest::newRow("Alt+Return")        << int(Qt::Key_Return) << alt       << "\r";
    QTest::newRow("Alt+keypad Enter")  << int(Qt::Key_Enter)  << altPad    << "\r";
    QTest::newRow("Ctrl+Alt+Return")   << int(Qt::Key_Return) << (ctrl | alt) << "\r";
    // clang-format on
}

void TestScan::keyOtherThanEnterDoesNothing() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    OPEN_STATION(form, QStringLiteral("sqlite"));
    QVERIFY(writeFile(fixture::VpdFile, "earlier\r\n"));
    QTest::keyClicks(form->Edit1, fixture::KeyPartSerial);
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::KeyboardModifiers(modifiers), text);
        QApplication::sendEvent(form->Edit1, &event);
    }

    QCOMPARE(form->Edit1->text(), fixture::KeyPartSerial);
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QCOMPARE(readFile(fixture::VpdFile), QByteArray("earlier\r\n"));
    QVERIFY(!form->ClientDataSet1->Active());
    QCOMPARE(handOffs().size(), 0);
}

void TestScan::sendBatRunsOncePerFoundScan() {
    OPEN_STATION(form, QStringLiteral("sqlite"));
    scan(form.get(), fixture::KeyPartSerial);
    QTRY_COMPARE(handOffs().size(), 1);
    scan(form.get(), QStringLiteral("NOSUCH01"));
    scan(form.get(), QStringLiteral("QFAN0001"));
    scan(form.get(), QStringLiteral("2BP0009"));
    QTRY_COMPARE(handOffs().size(), 2);
    scan(form.get(), QStringLiteral("Q123B0001"));
    QTRY_COMPARE(handOffs().size(), 3);
    const QString here = QDir::currentPath();
    QCOMPARE(handOffs(), (QStringList{here, here, here}));
    QCOMPARE(readFile(QStringLiteral("handed-1.TXT")).left(11), QByteArray("[Backplane]"));
}

void TestScan::missingSendBatStillLogsCompletion() {
    OPEN_STATION(form, QStringLiteral("sqlite"));
    QVERIFY(QFile::remove(fixture::SendBatFile));
    scan(form.get(), fixture::KeyPartSerial);
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral(" : S/N(1MB0001) 已完成")));
    QCOMPARE(form->Edit1->text(), QString());
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
}

// Nobody waits for send.bat, yet every run of it, found or not, must be
// reaped: a station scans for a whole shift.
void TestScan::handOffLeavesNoZombie() {
    if (!QFile::exists(QStringLiteral("/proc/self/stat")))
        QSKIP("needs /proc");
    OPEN_STATION(form, QStringLiteral("sqlite"));
    scan(form.get(), fixture::KeyPartSerial);
    scan(form.get(), QStringLiteral("2BP0009"));
    scan(form.get(), QStringLiteral("Q123B0001"));
    QTRY_COMPARE(handOffs().size(), 3);
    QVERIFY(QFile::remove(fixture::SendBatFile));
    scan(form.get(), fixture::KeyPartSerial);
    // A running shell may still end; a zombie never goes away.
    QTRY_COMPARE(handOffChildren(), QStringList());
}

// Root may write into any directory, so the working directory is not made
// read-only: a directory named VPD.TXT blocks the file for every user, as a
// file held by another program would. The station can neither delete nor
// create it; POSIX says EISDIR, where Windows says "access denied".
void TestScan::fileErrorKeepsTheScanText() {
    OPEN_STATION(form, QStringLiteral("sqlite"));
    QVERIFY(QDir().mkdir(fixture::VpdFile));
    scan(form.get(), fixture::KeyPartSerial);

    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, QStringLiteral("File access denied."));
    QCOMPARE(boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(form->Edit1->text(), fixture::KeyPartSerial);
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QVERIFY(QFileInfo(fixture::VpdFile).isDir());

    // Enter retries the same scan once the way is clear.
    QVERIFY(QDir().rmdir(fixture::VpdFile));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    QCOMPARE(form->Edit1->text(), QString());
    QCOMPARE(readFile(fixture::VpdFile).left(11), QByteArray("[Mainboard]"));
    // Only the retry handed a file off.
    QTRY_COMPARE(handOffs().size(), 1);
    QCOMPARE(form->Memo1->toPlainText().count(QLatin1Char('\n')), 0);
}

// Serials that arrive while a scan waits for the server are typed into Edit1
// after it, in order: no event loop runs during the request.
void TestScan::keysTypedDuringAScanFollowIt() {
    OPEN_STATION(form, QStringLiteral("sqlite"));
    QVERIFY(writeFile(fixture::SendBatFile, "")); // the next scan may delete VPD.TXT before a copy
    const QString typed = QStringLiteral("1MB0001\r2BP0009\rNOSUCH01\r");
    for (QChar c : typed) {
        const int key = c == u'\r' ? int(Qt::Key_Return) : int(c.toUpper().unicode());
        QCoreApplication::postEvent(form->Edit1,
                                    new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, c));
        QCoreApplication::postEvent(form->Edit1,
                                    new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, c));
    }
    QTRY_COMPARE(form->Memo1->toPlainText().count(QLatin1Char('\n')), 2);
    const QStringList lines = form->Memo1->toPlainText().split(QLatin1Char('\n'));
    QVERIFY(lines.at(0).endsWith(QStringLiteral(" : S/N(1MB0001) 已完成")));
    QVERIFY(lines.at(1).endsWith(QStringLiteral(" : S/N(2BP0009) 已完成")));
    QVERIFY(lines.at(2).endsWith(QStringLiteral(" : S/N(NOSUCH01) 搜尋不到資料")));
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(!QFile::exists(fixture::VpdFile));
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
}

void TestScan::errorLeavesTheScanTextSelected_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("next"); // typed before the next Enter
    // clang-format off
    QTest::newRow("file error, Enter alone repeats") << "file"   << "";
    QTest::newRow("file error, a new serial")        << "file"   << "1MB0001";
    QTest::newRow("server away, Enter alone repeats") << "server" << "";
    QTest::newRow("server away, a new serial")        << "server" << "1MB0001";
    // clang-format on
}

// After the box of a failed scan the scan text stays, selected: Enter alone
// repeats the scan, and the scanner's next serial replaces the text instead
// of being glued to it.
void TestScan::errorLeavesTheScanTextSelected() {
    QFETCH(QString, fault);
    QFETCH(QString, next);
    OPEN_STATION(form, QStringLiteral("sqlite"));
    if (fault == QLatin1String("file"))
        QVERIFY(QDir().mkdir(fixture::VpdFile)); // as in fileErrorKeepsTheScanText
    else
        sqliteServer_->stop();
    scan(form.get(), QStringLiteral("2BP0009"));
    QCOMPARE(takeAnsweredMessageBoxes().size(), 1);
    QCOMPARE(form->Edit1->text(), QStringLiteral("2BP0009"));
    QCOMPARE(form->Edit1->selectedText(), QStringLiteral("2BP0009"));
    QCOMPARE(QApplication::focusWidget(), form->Edit1);

    if (fault == QLatin1String("file"))
        QVERIFY(QDir().rmdir(fixture::VpdFile));
    else
        QVERIFY(sqliteServer_->start());
    scan(form.get(), next);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    const QString scanned = next.isEmpty() ? QStringLiteral("2BP0009") : next;
    QVERIFY2(form->Memo1->toPlainText().endsWith(QStringLiteral(" : S/N(%1) 已完成").arg(scanned)),
             qPrintable(form->Memo1->toPlainText()));
    QCOMPARE(form->Edit1->text(), QString());
}

void TestScan::idleStationsScanOnThroughAServerRestart_data() {
    addDialects();
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// The server restarts (an upgrade, a changed setting) under stations that
// wait for the next serial. Nothing was asked, so nothing is lost or shown:
// each station's next scan connects again first. A scan while the server is
// away is that scan's error, shown by its own Enter; the text stays, and
// Enter scans it once the server is back.
void TestScan::idleStationsScanOnThroughAServerRestart() {
    QFETCH(QString, dialect);
    OPEN_STATION(first, dialect);
    std::vector<std::unique_ptr<TForm1>> stations;
    stations.push_back(std::move(first));
    stations.push_back(openStation(dialect));
    stations.push_back(openStation(dialect));
    const auto allSeeTheLinkGone = [&] {
        return std::none_of(stations.begin(), stations.end(), [](const auto &station) {
            return station->SocketConnection1->Connected();
        });
    };
    const QStringList serials{fixture::KeyPartSerial, fixture::StatusSerial,
                              fixture::AssemblySerial};
    for (const auto &station : stations)
        scan(station.get(), fixture::KeyPartSerial);

    server(dialect)->stop();
    QTRY_VERIFY_WITH_TIMEOUT(allSeeTheLinkGone(), 10000);
    QTest::qWait(200); // the event loop runs on while the server is away
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    QVERIFY(server(dialect)->start());
    for (size_t i = 0; i < stations.size(); ++i)
        scan(stations[i].get(), serials[int(i)]);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    for (size_t i = 0; i < stations.size(); ++i) {
        const QStringList log = stations[i]->Memo1->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(log.size(), 2);
        QVERIFY2(log.at(1).endsWith(QStringLiteral(" : S/N(%1) 已完成").arg(serials[int(i)])),
                 qPrintable(log.at(1)));
    }

    server(dialect)->stop();
    QTRY_VERIFY_WITH_TIMEOUT(allSeeTheLinkGone(), 10000);
    TForm1 *station = stations.front().get();
    scan(station, fixture::StatusSerial);
    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(station->Edit1->text(), fixture::StatusSerial);
    QVERIFY(server(dialect)->start());
    QTest::keyClick(station->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    QCOMPARE(station->Edit1->text(), QString());
    QVERIFY(station->Memo1->toPlainText().endsWith(
        QStringLiteral(" : S/N(%1) 已完成").arg(fixture::StatusSerial)));
    QCOMPARE(station->Memo1->toPlainText().count(QLatin1Char('\n')), 2);
}

// Last: it stops the SQLite server and starts it again on the same port.
void TestScan::lookupErrorKeepsTheScanText() {
    OPEN_STATION(form, QStringLiteral("sqlite"));
    scan(form.get(), fixture::KeyPartSerial);
    QVERIFY(QFile::exists(fixture::VpdFile));
    QTRY_COMPARE(handOffs().size(), 1);

    sqliteServer_->stop();
    scan(form.get(), QStringLiteral("2BP0009"));
    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.last().icon, QMessageBox::Critical);
    QCOMPARE(form->Edit1->text(), QStringLiteral("2BP0009"));
    QVERIFY(!QFile::exists(fixture::VpdFile)); // deleted before the lookup failed
    QCOMPARE(form->Memo1->toPlainText().count(QLatin1Char('\n')), 0);

    QVERIFY(sqliteServer_->start());
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral(" : S/N(2BP0009) 已完成")));
    QCOMPARE(readFile(fixture::VpdFile).left(11), QByteArray("[Backplane]"));
    QTRY_COMPARE(handOffs().size(), 2);
}

QTEST_MAIN(TestScan)
#include "test_scan.moc"
