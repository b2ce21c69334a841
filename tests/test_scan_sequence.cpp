// The scan as one table: a scan text and the rows the database gives for
// each lookup, against the lookups asked, the bytes of VPD.TXT, the hand-off
// and the log line. No window and no server: the database's answer is fixed
// rows, served as the station's RemoteQuery serves a result; send.bat is
// real, in a working folder of the test's own.

#include "error/error.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/vpd_blocks.h"
#include "vpd/lookups.h"
#include "vpd/row_source.h"
#include "vpd/scan.h"
#include "vpd/time_stamp.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// One result row, column name to value; a column left out is NULL.
using Row = QHash<QString, QString>;

// What the database answers to each lookup; a failure text fails every
// request, as a server that went away does.
struct Database {
    QList<Row> assembly;
    QList<Row> keyPart;
    QList<Row> status;
    QString failure;
};

// A key-part or status row has no holder; an assembly row names it.
Row mainboard(const QString &holder, const QString &serial, const QString &date,
              const QString &sas) {
    return {{"TITLE", "[Mainboard]"},   {"SERIAL_NUMBER", holder},
            {"PART_NO", "70-0001-MB"},  {"ITEM_PART_SN", serial},
            {"UPDATE_TIME", date},      {"SAS64_MAC", sas},
            {"MODEL_NAME", "SRV-2U-A"}, {"ID", "0"}};
}

Row backplane(const QString &holder, const QString &serial, const QString &date) {
    return {{"TITLE", "[Backplane]"},
            {"SERIAL_NUMBER", holder},
            {"PART_NO", "70-1001-BP"},
            {"ITEM_PART_SN", serial},
            {"UPDATE_TIME", date},
            {"MODEL_NAME", "SRV-2U-A"},
            {"ID", "1"}};
}

Row otherPart(const QString &serial) {
    return {{"TITLE", "[Others]"},
            {"PART_NO", "60-5000-FAN"},
            {"ITEM_PART_SN", serial},
            {"UPDATE_TIME", "2026/01/02-13:14"}};
}

const QString Sqlite = QStringLiteral("sqlite");

// The fixed answer, served one lookup at a time. Every call that changes the
// source goes to the journal: "close", or the lookup and its serial.
class FixedRows : public RowSource {
  public:
    explicit FixedRows(Database database) : database_(std::move(database)) {}

    QString dialect() override {
        noteVpdFile();
        return Sqlite;
    }
    void Open(const QString &sql, const QString &serial) override {
        noteVpdFile();
        const LookupPath path = pathOf(sql);
        journal << QStringLiteral("%1 \"%2\"").arg(nameOf(path), serial);
        if (!database_.failure.isEmpty())
            throw Error(QStringLiteral("ESocketError"), database_.failure);
        rows_ = path == LookupPath::AssemblyLookup  ? database_.assembly
                : path == LookupPath::KeyPartLookup ? database_.keyPart
                                                    : database_.status;
        row_ = 0;
        eof_ = rows_.isEmpty();
    }
    int RecordCount() const override { return int(rows_.size()); }
    bool Eof() const override { return eof_; }
    void Next() override {
        if (row_ + 1 < rows_.size())
            ++row_;
        else
            eof_ = true;
    }
    QString FieldByName(const QString &column) const override {
        if (rows_.isEmpty())
            throw Error(QStringLiteral("EDatabaseError"), QStringLiteral("No row is open"));
        return rows_.at(row_).value(column);
    }
    void Close() override {
        journal << QStringLiteral("close");
        rows_.clear();
        eof_ = true;
    }

    QStringList journal;
    bool vpdFileSeen = false; // a VPD.TXT file was there when the database was asked

  private:
    static LookupPath pathOf(const QString &sql) {
        for (LookupPath path :
             {LookupPath::AssemblyLookup, LookupPath::KeyPartLookup, LookupPath::StatusLookup})
            if (sql == lookupSql(Sqlite, path))
                return path;
        throw Error(QStringLiteral("EDatabaseError"), QStringLiteral("Not a lookup: ") + sql);
    }
    static QString nameOf(LookupPath path) {
        return path == LookupPath::AssemblyLookup  ? QStringLiteral("assembly")
               : path == LookupPath::KeyPartLookup ? QStringLiteral("key part")
                                                   : QStringLiteral("status");
    }
    void noteVpdFile() { vpdFileSeen |= QFileInfo(fixture::VpdFile).isFile(); }

    Database database_;
    QList<Row> rows_;
    qsizetype row_ = 0;
    bool eof_ = true;
};

// The board run as typed; the file holds it trimmed (fixture_texts.h).
const BoardRunTexts Typed{QStringLiteral("  MB-X1 "), QStringLiteral("\tBP Y2"),
                          QStringLiteral("2U\x01")};

const QString Z = QStringLiteral("Zanthe Systems");
const QString O = QStringLiteral("Ombrel");

// The outcomes: the log line without its time stamp, or the error.
QString done(const QString &scanText) {
    return QStringLiteral(" : S/N(%1) %2").arg(scanText, fixture::ScanDone);
}
QString notFound(const QString &scanText) {
    return QStringLiteral(" : S/N(%1) %2").arg(scanText, fixture::ScanNotFound);
}
QString failed(const QString &typeName, const QString &message) {
    return typeName + QStringLiteral(": ") + message;
}

// Copies the VPD.TXT it is given by name, then says where it ran.
const QByteArray SendBat = "cat \"$TESSEL_VPD\" > handed.TXT\npwd > handoff.log\n";
const QString HandOffLog = QStringLiteral("handoff.log");

// The outcome of one scan: the line without a time stamp of [before, after],
// or the error it threw.
QString runOneScan(const QString &scanText, const BoardRunTexts &boardRun, RowSource &rows) {
    const QDateTime before = QDateTime::currentDateTime();
    QString line;
    try {
        line = runScan(scanText, boardRun, rows);
    } catch (const Error &error) {
        return failed(error.typeName(), error.message());
    }
    const QDateTime after = QDateTime::currentDateTime();
    for (const QDateTime &at : {before, after}) {
        const QString stamp = stationTimeStampText(at);
        if (line.startsWith(stamp + QStringLiteral(" : ")))
            return line.mid(stamp.size());
    }
    return QStringLiteral("<no time stamp> ") + line;
}

} // namespace

Q_DECLARE_METATYPE(Database)

class TestScanSequence : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void scan_data();
    void scan();
    void fileErrorEndsTheScan();

  private:
    QString startDir_;
    std::unique_ptr<QTemporaryDir> workDir_;
};

// Each scan in a fresh working folder with send.bat and the VPD.TXT of an
// earlier scan.
void TestScanSequence::init() {
    startDir_ = QDir::currentPath();
    workDir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(workDir_->path()));
    QVERIFY(writeFile(fixture::SendBatFile, SendBat));
    QVERIFY(writeFile(fixture::VpdFile, "earlier\r\n"));
}

void TestScanSequence::cleanup() {
    QDir::setCurrent(startDir_);
    workDir_.reset();
}

void TestScanSequence::scan_data() {
    QTest::addColumn<QString>("scanText");
    QTest::addColumn<Database>("database");
    QTest::addColumn<QStringList>("lookups"); // in the order asked, each with its serial
    QTest::addColumn<QByteArray>("vpdFile");  // empty: no VPD.TXT after the scan
    QTest::addColumn<bool>("handedOff");
    QTest::addColumn<QString>("outcome");

    const QString D1 = QStringLiteral("2026/03/07-09:05");
    const QString D2 = QStringLiteral("2026/02/28-23:59");
    const QString Sas = QStringLiteral("5D2F7A0100000001");
    const QString E;
    const QByteArray None;

    // clang-format off
    QTest::newRow("key part: a Zanthe mainboard; its status record is not asked")
        << "1MB0001"
        << Database{{}, {mainboard(E, "1MB0001", D1, Sas)}, {backplane(E, "1MB0001", D2)}, E}
        << QStringList{"key part \"1MB0001\""}
        << crlf(mainboardBlock(D1, Z, "1MB0001", Sas, Z) + globalBlock(1, 0))
        << true << done("1MB0001");
    QTest::newRow("key part: an Ombrel backplane has no holder")
        << "2BP0001"
        << Database{{}, {backplane(E, "2BP0001", D1)}, {}, E}
        << QStringList{"key part \"2BP0001\""}
        << crlf(backplaneBlock(E, D1, O, "2BP0001", O) + globalBlock(0, 1))
        << true << done("2BP0001");
    QTest::newRow("key part: a first digit that names no maker leaves both empty")
        << "9MB0001"
        << Database{{}, {mainboard(E, "9MB0001", D1, Sas)}, {}, E}
        << QStringList{"key part \"9MB0001\""}
        << crlf(mainboardBlock(D1, E, "9MB0001", Sas, E) + globalBlock(1, 0))
        << true << done("9MB0001");
    QTest::newRow("key part: a mainboard, then another part: no flag")
        << "1DUAL001"
        << Database{{}, {mainboard(E, "1DUAL001", D1, E), otherPart("1DUAL001")}, {}, E}
        << QStringList{"key part \"1DUAL001\""}
        << crlf(mainboardBlock(D1, Z, "1DUAL001", E, Z) + productLines(Z) + globalBlock(0, 0))
        << true << done("1DUAL001");
    QTest::newRow("key part: makers carry over, only the last row's kind is flagged")
        << "2BP0003"
        << Database{{}, {backplane(E, "2BP0003", D1), mainboard(E, "X2BP0003", D2, E)}, {}, E}
        << QStringList{"key part \"2BP0003\""}
        << crlf(backplaneBlock(E, D1, O, "2BP0003", O) + mainboardBlock(D2, O, "X2BP0003", E, O) +
                globalBlock(1, 0))
        << true << done("2BP0003");
    QTest::newRow("status after an empty key part: an Ombrel backplane")
        << "2BP0009"
        << Database{{}, {}, {backplane(E, "2BP0009", D2)}, E}
        << QStringList{"key part \"2BP0009\"", "status \"2BP0009\""}
        << crlf(backplaneBlock(E, D2, O, "2BP0009", O) + globalBlock(0, 1))
        << true << done("2BP0009");
    QTest::newRow("neither key part nor status: one not-found line")
        << "NOSUCH01"
        << Database{{mainboard("NOSUCH01", "1MB0009", D1, E)}, {}, {}, E}
        << QStringList{"key part \"NOSUCH01\"", "status \"NOSUCH01\""}
        << None << false << notFound("NOSUCH01");
    // The maker letter, the fifth character of the holder, names the board's
    // maker; the board's first digit names the product's.
    QTest::newRow("assembly: the maker letters I, B, D, T, and X that names none")
        << "Q123I0001"
        << Database{{mainboard("Q123I0001", "1MB0201", D1, "5D2F7A01ABCDEF01"),
                     mainboard("Q123B0002", "2MB0301", D2, E),
                     mainboard("Q123D0003", "9MB0401", D2, E),
                     backplane("Q123T0004", "1BP0202", D1),
                     backplane("Q123B0005", "2BP0302", D1),
                     backplane("Q123X0006", "3BP0402", D1)},
                    {otherPart("Q123I0001")}, {otherPart("Q123I0001")}, E}
        << QStringList{"assembly \"Q123I0001\""}
        << crlf(mainboardBlock(D1, Z, "1MB0201", "5D2F7A01ABCDEF01", Z) +
                mainboardBlock(D2, O, "2MB0301", E, O) +
                mainboardBlock(D2, Z, "9MB0401", E, O) +
                backplaneBlock("Q123T0004", D1, Z, "1BP0202", Z) +
                backplaneBlock("Q123B0005", D1, O, "2BP0302", O) +
                backplaneBlock("Q123X0006", D1, O, "3BP0402", O) + globalBlock(1, 1))
        << true << done("Q123I0001");
    QTest::newRow("assembly: too short a holder names no maker")
        << "Q12"
        << Database{{backplane("Q12", "3BP0001", D1)}, {}, {}, E}
        << QStringList{"assembly \"Q12\""}
        << crlf(backplaneBlock("Q12", D1, E, "3BP0001", E) + globalBlock(0, 1))
        << true << done("Q12");
    QTest::newRow("assembly without boards: not found, no other lookup")
        << "QFAN0001"
        << Database{{}, {otherPart("QFAN0001")}, {otherPart("QFAN0001")}, E}
        << QStringList{"assembly \"QFAN0001\""}
        << None << false << notFound("QFAN0001");
    QTest::newRow("assembly with trailing blanks: trimmed serial, quoted as typed")
        << "Q123B0001  "
        << Database{{backplane("Q123B0001", "2BP0202", D1)}, {}, {}, E}
        << QStringList{"assembly \"Q123B0001\""}
        << crlf(backplaneBlock("Q123B0001", D1, O, "2BP0202", O) + globalBlock(0, 1))
        << true << done("Q123B0001  ");
    QTest::newRow("lower-case q: key part, then status")
        << "qlower01"
        << Database{{mainboard("qlower01", "1MB0601", D1, E)}, {},
                    {mainboard(E, "qlower01", D2, E)}, E}
        << QStringList{"key part \"qlower01\"", "status \"qlower01\""}
        << crlf(mainboardBlock(D2, E, "qlower01", E, E) + globalBlock(1, 0))
        << true << done("qlower01");
    QTest::newRow("a blank before Q: key part with the serial trimmed")
        << " Q123B0001"
        << Database{{backplane("Q123B0001", "2BP0202", D1)}, {}, {otherPart("Q123B0001")}, E}
        << QStringList{"key part \"Q123B0001\"", "status \"Q123B0001\""}
        << crlf(productLines(E) + globalBlock(0, 0))
        << true << done(" Q123B0001");
    QTest::newRow("empty scan text: both lookups, nothing found")
        << ""
        << Database{}
        << QStringList{"key part \"\"", "status \"\""}
        << None << false << notFound("");
    QTest::newRow("blank scan text: quoted with its blanks")
        << "  \t"
        << Database{}
        << QStringList{"key part \"\"", "status \"\""}
        << None << false << notFound("  \t");
    QTest::newRow("the server fails: the error, no line, VPD.TXT stays deleted")
        << "1MB0001"
        << Database{{}, {mainboard(E, "1MB0001", D1, Sas)}, {}, "Error reading from socket"}
        << QStringList{"key part \"1MB0001\""}
        << None << false << failed("ESocketError", "Error reading from socket");
    // clang-format on
}

void TestScanSequence::scan() {
    QFETCH(QString, scanText);
    QFETCH(Database, database);
    QFETCH(QStringList, lookups);
    QFETCH(QByteArray, vpdFile);
    QFETCH(bool, handedOff);
    QFETCH(QString, outcome);
    const bool ended = !outcome.startsWith(QLatin1String(" : "));

    FixedRows rows(database);
    QCOMPARE(runOneScan(scanText, Typed, rows), outcome);

    // The last scan's VPD.TXT is gone before the database is asked. Each
    // lookup runs on a closed source, closed again at the end of a scan that
    // an error did not end.
    QVERIFY(!rows.vpdFileSeen);
    QStringList journal{QStringLiteral("close")};
    for (const QString &lookup : lookups)
        journal << QStringLiteral("close") << lookup;
    if (!ended)
        journal << QStringLiteral("close");
    QCOMPARE(rows.journal, journal);

    if (vpdFile.isEmpty())
        QVERIFY(!QFile::exists(fixture::VpdFile));
    else
        QCOMPARE(readFile(fixture::VpdFile), vpdFile);

    // send.bat ran in the working folder and got this scan's VPD.TXT.
    if (handedOff) {
        QTRY_VERIFY(QFile::exists(HandOffLog));
        QCOMPARE(readFile(HandOffLog).trimmed(), QDir::currentPath().toLocal8Bit());
        QCOMPARE(readFile(QStringLiteral("handed.TXT")), vpdFile);
    } else {
        QTest::qWait(200); // time for a wrongly started send.bat to show
        QVERIFY(!QFile::exists(HandOffLog));
    }
}

// Root may write anywhere, so a folder named VPD.TXT stands for a file that
// cannot be created. The scan ends with the platform's text and hands
// nothing off.
void TestScanSequence::fileErrorEndsTheScan() {
    QVERIFY(QFile::remove(fixture::VpdFile));
    QVERIFY(QDir().mkdir(fixture::VpdFile));
    FixedRows rows(Database{{}, {mainboard(QString(), "1MB0001", "2026/03/07-09:05", "")}, {}, {}});

    QCOMPARE(runOneScan(QStringLiteral("1MB0001"), Typed, rows),
             failed(QStringLiteral("EInOutError"), QStringLiteral("File access denied")));
    QVERIFY(QFileInfo(fixture::VpdFile).isDir());
    QTest::qWait(200);
    QVERIFY(!QFile::exists(HandOffLog));
}

QTEST_GUILESS_MAIN(TestScanSequence)
#include "test_scan_sequence.moc"
