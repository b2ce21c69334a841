// The VPD writer's rules on fixed rows, and the file it writes: manufacturer
// attribution, flags, blocks, encoding and file errors.

#include "error/error.h"
#include "tests/support/generated_locales.h"
#include "vpd/file_error.h"
#include "vpd/new_file.h"
#include "vpd/vpd_writer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

// Feeds hand-made LookupRow lists to vpdText and checks the resulting text, first line by line for
// manufacturers and flags and then as whole files. The later tests follow that text on its way to
// disk: vpdFileBytes turns it into the bytes of the locale's code set, and writeNewFile stores
// bytes or throws an Error with a fixed message. No database is involved. The tests do not depend
// on each other, apart from the locales that initTestCase generates once for the encoding test.
Q_DECLARE_METATYPE(LookupPath)

namespace {

// The TITLE values of the rows. The mainboard and backplane titles appear again in the file as
// section headings, while a row titled [Others] gets no heading.
const QString MB = QStringLiteral("[Mainboard]");
const QString BP = QStringLiteral("[Backplane]");
const QString OT = QStringLiteral("[Others]");

// Leaves open only what the manufacturer rules look at: the title, the unit's serial and the
// item's serial. The other fields are fixed so that whole files can be compared, and fields not
// set here keep their defaults.
LookupRow row(const QString &title, const QString &serial, const QString &item) {
    LookupRow r;
    r.TITLE = title;
    r.SERIAL_NUMBER = serial;
    r.ITEM_PART_SN = item;
    r.PART_NO = title == MB ? QStringLiteral("70-0001") : QStringLiteral("70-1001");
    r.UPDATE_TIME = QStringLiteral("2026/03/07-09:05");
    // Only a mainboard has an address, just as only the mainboard block has a board.sas_address
    // line.
    r.SAS64_MAC = title == MB ? QStringLiteral("5D2F7A0100000001") : QString();
    return r;
}

// The values after every line that starts with the key, in file order.
QStringList valuesOf(const QString &text, const QString &key) {
    QStringList values;
    // Splits at CR LF only, so text with bare line feeds would stay one long line and the
    // comparisons would fail. The key has to include " = ": from "MB = 1" the key "MB = " leaves
    // "1". A line with nothing after the key still adds an empty entry, so the length of the list
    // counts the blocks.
    for (const QString &line : text.split(QStringLiteral("\r\n")))
        if (line.startsWith(key))
            values << line.mid(key.size());
    return values;
}

// What the operator would type for a board run: the mainboard's product name, the backplane's
// product name and the chassis type. The values differ from each other, so a mix-up shows in the
// files below.
const BoardRunTexts boardRun{QStringLiteral("MBX"), QStringLiteral("BPX"), QStringLiteral("2U")};

} // namespace

class TestVpdWriter : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void manufacturersAndFlags_data();
    void manufacturersAndFlags();
    void keyPartMainboardFile();
    void statusBackplaneFile();
    void assemblyFileWithTrimmedBoardRunTexts();
    void othersRowWritesOnlyProductLines();
    void localeCodeSetWithoutBom_data();
    void localeCodeSetWithoutBom();
    void fileErrorTexts_data();
    void fileErrorTexts();
    void writeNewFileReplacesAFile();
    void directoryInTheWayIsAccessDenied();
    void diskFullLeavesNoFile();

  private:
    // Filled once by initTestCase and then used by every row of localeCodeSetWithoutBom.
    GeneratedLocales locales;
};

// Two rules are told apart here. On the key part and status paths both manufacturers follow the
// first character of the item's serial, 1 for Z and 2 for O, and the flags describe the last row
// alone. On the assembly path the board's manufacturer follows the fifth character of the unit's
// serial, the product's still follows the item, and a flag is 1 if a row of that kind occurs at
// all. A character that matches nothing keeps the value of the row before.
void TestVpdWriter::manufacturersAndFlags_data() {
    QTest::addColumn<LookupPath>("path");
    QTest::addColumn<QList<LookupRow>>("rows");
    QTest::addColumn<QStringList>("boardManufacturers");   // one per board block
    QTest::addColumn<QStringList>("productManufacturers"); // one per row block
    QTest::addColumn<QString>("mbFlag");
    QTest::addColumn<QString>("bpFlag");

    const auto A = LookupPath::AssemblyLookup;
    const auto K = LookupPath::KeyPartLookup;
    const auto S = LookupPath::StatusLookup;
    const QString Z = QStringLiteral("Zanthe Systems");
    const QString O = QStringLiteral("Ombrel");
    // Used both as the missing serial and as the manufacturer expected while no row has matched
    // yet.
    const QString E;

    // clang-format off
    QTest::newRow("key part: mainboard 1xx")
        << K << QList<LookupRow>{row(MB, E, "1001")} << QStringList{Z} << QStringList{Z} << "1"
        << "0";
    QTest::newRow("key part: mainboard 2xx")
        << K << QList<LookupRow>{row(MB, E, "2001")} << QStringList{O} << QStringList{O} << "1"
        << "0";
    QTest::newRow("status: backplane")
        << S << QList<LookupRow>{row(BP, E, "1001")} << QStringList{Z} << QStringList{Z} << "0"
        << "1";
    // X1 begins with neither 1 nor 2 and there is no earlier row to carry from, so the
    // manufacturer lines are written with nothing after them.
    QTest::newRow("key part: first row matches nothing")
        << K << QList<LookupRow>{row(MB, E, "X1")} << QStringList{E} << QStringList{E} << "1"
        << "0";
    QTest::newRow("key part: empty item matches nothing")
        << K << QList<LookupRow>{row(MB, E, E)} << QStringList{E} << QStringList{E} << "1"
        << "0";
    // 2001 sets O, 9001 matches nothing and keeps O, and 1001 changes it to Z. The last row is a
    // mainboard, hence the flags 1 and 0, although a backplane stands in the middle.
    QTest::newRow("key part: values carry over")
        << K << QList<LookupRow>{row(MB, E, "2001"), row(BP, E, "9001"), row(MB, E, "1001")}
        << QStringList{O, O, Z} << QStringList{O, O, Z} << "1"
        << "0";
    // The second row writes no board block, so there is one board manufacturer but two product
    // manufacturers. Being last, it also decides the flags, and it is neither a mainboard nor a
    // backplane.
    QTest::newRow("key part: mainboard then others gives 0 and 0")
        << K << QList<LookupRow>{row(MB, E, "1001"), row(OT, E, "1002")} << QStringList{Z}
        << QStringList{Z, Z} << "0"
        << "0";
    QTest::newRow("key part: only the last row's kind")
        << K << QList<LookupRow>{row(MB, E, "1001"), row(BP, E, "1002")} << QStringList{Z, Z}
        << QStringList{Z, Z} << "0"
        << "1";
    // No board block at all, so the expected list of board manufacturers is empty, which is not
    // the same as a list with one empty entry.
    QTest::newRow("status: others only")
        << S << QList<LookupRow>{row(OT, E, "2001")} << QStringList{} << QStringList{O} << "0"
        << "0";
    // On the assembly path the B in QAAAB would make the board O. Here only the item counts, and 9
    // matches nothing.
    QTest::newRow("key part: serial's fifth character is not looked at")
        << K << QList<LookupRow>{row(MB, "QAAAB", "9")} << QStringList{E} << QStringList{E} << "1"
        << "0";

    // One row with two different answers: the fifth character of Q123B45 is B and makes the board
    // O, while the item 1001 makes the product Z.
    QTest::newRow("assembly: B board, 1 product")
        << A << QList<LookupRow>{row(MB, "Q123B45", "1001")} << QStringList{O} << QStringList{Z}
        << "1"
        << "0";
    // The fifth characters I, B, D, B and T give Z, O, Z, O and Z for the boards. The items all
    // begin with 2, so the products stay O throughout.
    QTest::newRow("assembly: I, D and T are Zanthe")
        << A
        << QList<LookupRow>{row(MB, "Q123I", "2001"), row(MB, "Q123B", "2002"),
                            row(MB, "Q123D", "2003"), row(BP, "Q123B", "2004"),
                            row(BP, "Q123T", "2005")}
        << QStringList{Z, O, Z, O, Z} << QStringList{O, O, O, O, O} << "1"
        << "1";
    // Q123 has no fifth character, and the i in Q123i does not count as I. The items x and 3 match
    // nothing either, so everything stays empty, while both flags are 1 because both kinds of
    // board occur.
    QTest::newRow("assembly: serial too short and lower case change nothing")
        << A << QList<LookupRow>{row(MB, "Q123", "x"), row(BP, "Q123i", "3")} << QStringList{E, E}
        << QStringList{E, E} << "1"
        << "1";
    // The second row changes one value and keeps the other: X leaves the board at Z from the first
    // row, while 2001 sets the product to O. Board and product therefore carry over separately.
    QTest::newRow("assembly: carry over, independent tests")
        << A << QList<LookupRow>{row(MB, "Q123T", "9001"), row(MB, "Q123X", "2001")}
        << QStringList{Z, Z} << QStringList{E, O} << "1"
        << "0";
    QTest::newRow("assembly: flags per row")
        << A << QList<LookupRow>{row(BP, "Q123T", "1")} << QStringList{Z} << QStringList{Z} << "0"
        << "1";
    // clang-format on
}

void TestVpdWriter::manufacturersAndFlags() {
    QFETCH(LookupPath, path);
    QFETCH(QList<LookupRow>, rows);
    QFETCH(QStringList, boardManufacturers);
    QFETCH(QStringList, productManufacturers);
    QFETCH(QString, mbFlag);
    QFETCH(QString, bpFlag);

    const QString text = vpdText(path, rows, boardRun);
    // The lists hold one entry per block, so this also checks how many blocks were written and in
    // which order.
    QCOMPARE(valuesOf(text, QStringLiteral("board.manufacturer = ")), boardManufacturers);
    QCOMPARE(valuesOf(text, QStringLiteral("product.manufacturer = ")), productManufacturers);
    // Comparing with a list of one entry also proves that the flag is written exactly once.
    QCOMPARE(valuesOf(text, QStringLiteral("MB = ")), QStringList{mbFlag});
    QCOMPARE(valuesOf(text, QStringLiteral("BP = ")), QStringList{bpFlag});
    // The flags must close the file, with the mainboard flag first and a line end after the last
    // line.
    QVERIFY(text.endsWith(QStringLiteral("[Global]\r\nMB = ") + mbFlag +
                          QStringLiteral("\r\nBP = ") + bpFlag + QStringLiteral("\r\n")));
}

// The whole mainboard block, byte for byte. The board's serial number is the item's serial, not
// the unit's, and keys without a value keep the blank after the equals sign.
void TestVpdWriter::keyPartMainboardFile() {
    const QString text =
        vpdText(LookupPath::KeyPartLookup, {row(MB, QString(), QStringLiteral("1001"))}, boardRun);
    QCOMPARE(text, QStringLiteral("[Mainboard]\r\n"
                                  "board.mfg_date = 2026/03/07-09:05\r\n"
                                  "board.manufacturer = Zanthe Systems\r\n"
                                  "board.product_name = MBX\r\n"
                                  "board.serial_number = 1001\r\n"
                                  "board.part_number = 70-0001\r\n"
                                  "board.sas_address = 5D2F7A0100000001\r\n"
                                  "product.manufacturer = Zanthe Systems\r\n"
                                  "product.product_name = \r\n"
                                  "product.part_model_number = \r\n"
                                  "product.product_version = \r\n"
                                  "product.serial_number = \r\n"
                                  "\r\n"
                                  "[Global]\r\n"
                                  "MB = 1\r\n"
                                  "BP = 0\r\n"));
}

// A backplane block starts with three chassis lines and has no SAS address line. The item 2001
// decides both manufacturers, since this is the status path.
void TestVpdWriter::statusBackplaneFile() {
    const QString text =
        vpdText(LookupPath::StatusLookup, {row(BP, QString(), QStringLiteral("2001"))}, boardRun);
    QCOMPARE(text, QStringLiteral("[Backplane]\r\n"
                                  "chassis.type = 2U\r\n"
                                  "chassis.part_number = \r\n"
                                  "chassis.serial_number = \r\n"
                                  "board.mfg_date = 2026/03/07-09:05\r\n"
                                  "board.manufacturer = Ombrel\r\n"
                                  "board.product_name = BPX\r\n"
                                  "board.serial_number = 2001\r\n"
                                  "board.part_number = 70-1001\r\n"
                                  "product.manufacturer = Ombrel\r\n"
                                  "product.product_name = \r\n"
                                  "product.part_model_number = \r\n"
                                  "product.product_version = \r\n"
                                  "product.serial_number = \r\n"
                                  "\r\n"
                                  "[Global]\r\n"
                                  "MB = 0\r\n"
                                  "BP = 1\r\n"));
}

void TestVpdWriter::assemblyFileWithTrimmedBoardRunTexts() {
    // Blanks, a tab and a control character around the entries go; a blank
    // inside stays; database values are written as they are.
    const BoardRunTexts typed{QStringLiteral("  MB 7\t"), QStringLiteral("\x01 BP-9 "),
                              QStringLiteral(" 2U ")};
    // The B in QX01B gives the board's manufacturer and the 1 of the item gives the product's, so
    // the two lines of this block differ.
    LookupRow mainboard = row(MB, QStringLiteral("QX01B"), QStringLiteral("1001"));
    // The item begins with a blank, so it matches neither 1 nor 2 and the product's manufacturer
    // is carried over from the mainboard. Trimming database values would change that line to the
    // other manufacturer as well as the serial number line.
    LookupRow backplane = row(BP, QStringLiteral("QX01I"), QStringLiteral(" 2002 "));
    backplane.PART_NO = QStringLiteral("70-1001 ");
    const QString text = vpdText(LookupPath::AssemblyLookup, {mainboard, backplane}, typed);
    // The unit's serial appears only as chassis.serial_number in the backplane block. QX01B is
    // written nowhere, and product.serial_number stays empty in both blocks although both rows
    // have a serial. A blank line ends each block.
    QCOMPARE(text, QStringLiteral("[Mainboard]\r\n"
                                  "board.mfg_date = 2026/03/07-09:05\r\n"
                                  "board.manufacturer = Ombrel\r\n"
                                  "board.product_name = MB 7\r\n"
                                  "board.serial_number = 1001\r\n"
                                  "board.part_number = 70-0001\r\n"
                                  "board.sas_address = 5D2F7A0100000001\r\n"
                                  "product.manufacturer = Zanthe Systems\r\n"
                                  "product.product_name = \r\n"
                                  "product.part_model_number = \r\n"
                                  "product.product_version = \r\n"
                                  "product.serial_number = \r\n"
                                  "\r\n"
                                  "[Backplane]\r\n"
                                  "chassis.type = 2U\r\n"
                                  "chassis.part_number = \r\n"
                                  "chassis.serial_number = QX01I\r\n"
                                  "board.mfg_date = 2026/03/07-09:05\r\n"
                                  "board.manufacturer = Zanthe Systems\r\n"
                                  "board.product_name = BP-9\r\n"
                                  "board.serial_number =  2002 \r\n"
                                  "board.part_number = 70-1001 \r\n"
                                  "product.manufacturer = Zanthe Systems\r\n"
                                  "product.product_name = \r\n"
                                  "product.part_model_number = \r\n"
                                  "product.product_version = \r\n"
                                  "product.serial_number = \r\n"
                                  "\r\n"
                                  "[Global]\r\n"
                                  "MB = 1\r\n"
                                  "BP = 1\r\n"));
}

// Without a heading or board lines the file begins directly with the product lines, here with the
// manufacturer that 1003 gives. Both flags are 0, yet the [Global] section is still written.
void TestVpdWriter::othersRowWritesOnlyProductLines() {
    const QString text =
        vpdText(LookupPath::KeyPartLookup, {row(OT, QString(), QStringLiteral("1003"))}, boardRun);
    QCOMPARE(text, QStringLiteral("product.manufacturer = Zanthe Systems\r\n"
                                  "product.product_name = \r\n"
                                  "product.part_model_number = \r\n"
                                  "product.product_version = \r\n"
                                  "product.serial_number = \r\n"
                                  "\r\n"
                                  "[Global]\r\n"
                                  "MB = 0\r\n"
                                  "BP = 0\r\n"));
}

void TestVpdWriter::initTestCase() {
#ifndef Q_OS_WIN
    // These are the locales the encoding test expects to find. The C locale is built in, and
    // xx_XX.BIG5 is left out on purpose, since its test row needs a locale that does not exist. On
    // Windows the encoding test is skipped, so nothing has to be generated.
    for (const char *name : {"zh_TW.BIG5", "zh_TW.UTF-8"})
        QVERIFY2(locales.generate(QString::fromLatin1(name)), qPrintable(locales.error()));
#endif
}

void TestVpdWriter::localeCodeSetWithoutBom_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    // Mixes ASCII with four Chinese characters, which take two bytes each in Big5 and three each
    // in UTF-8. The line end must come through unchanged in both.
    const QString name = QStringLiteral("board.product_name = 主板名稱\r\n");
    // clang-format off
    QTest::newRow("Big5")
        << "zh_TW.BIG5" << name << QByteArray("board.product_name = \xA5\x44\xAA\x4F\xA6\x57\xBA\xD9\r\n");
    // One '?' for each character that Big5 cannot hold, a pair of UTF-16
    // surrogates included.
    QTest::newRow("Big5, characters it cannot hold")
        << "zh_TW.BIG5" << QStringLiteral("ß主😀x") << QByteArray("?\xA5\x44?x");
    // toUtf8() adds no byte order mark, so a mark at the start of the file's bytes would make this
    // row fail.
    QTest::newRow("UTF-8")
        << "zh_TW.UTF-8" << name << name.toUtf8();
    // ASCII characters pass unchanged, and each of the two Chinese characters becomes one question
    // mark.
    QTest::newRow("C locale: ASCII")
        << "C" << QStringLiteral("MB = 1 主板") << QByteArray("MB = 1 ??");
    // As setlocale() falls back to the C locale.
    QTest::newRow("locale not installed")
        << "xx_XX.BIG5" << QStringLiteral("主板 A") << QByteArray("?? A");
    // clang-format on
}

// The code set of the locale the environment names, which changes with it.
void TestVpdWriter::localeCodeSetWithoutBom() {
#ifdef Q_OS_WIN
    QSKIP("the ANSI code page on Windows");
#else
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // Has to be a named object that lives until after the comparison, because vpdFileBytes looks
    // at the locale of the environment at the time it is called.
    const LocaleEnvironment environment(locales, locale);
    QCOMPARE(vpdFileBytes(text), bytes);
#endif
}

void TestVpdWriter::fileErrorTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("ENOENT") << ENOENT << "File not found";
    // A path that is too long and a path that runs through something other than a directory both
    // count as a wrong name, not as a missing file.
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << "Invalid filename";
    QTest::newRow("ENOTDIR") << ENOTDIR << "Invalid filename";
    QTest::newRow("EMFILE") << EMFILE << "Too many open files";
    // Four codes share this text. EISDIR is among them, which fits the message
    // directoryInTheWayIsAccessDenied expects.
    QTest::newRow("EACCES") << EACCES << "File access denied";
    QTest::newRow("EPERM") << EPERM << "File access denied";
    QTest::newRow("EISDIR") << EISDIR << "File access denied";
    QTest::newRow("EROFS") << EROFS << "File access denied";
    QTest::newRow("ENOSPC") << ENOSPC << "Disk full";
    // The number is taken from the constant, so the row does not depend on the platform's value
    // for it.
    QTest::newRow("EIO") << EIO << QStringLiteral("I/O error %1").arg(EIO);
    // A code without a text of its own falls back to its number, so it is still reported.
    QTest::newRow("unknown") << 9999 << "I/O error 9999";
    // clang-format on
}

void TestVpdWriter::fileErrorTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(fileErrorText(code), text);
}

void TestVpdWriter::writeNewFileReplacesAFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("VPD.TXT"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The old content is much longer than the eight new bytes, so a file that was overwritten
    // without being shortened would show leftover x characters.
    old.write(QByteArray(1000, 'x'));
    // Closing flushes the old content to disk. Done later, it could write over the new file.
    old.close();
    writeNewFile(path, "MB = 1\r\n");
    QFile now(path);
    // Opened without the Text flag, so the CR LF is compared as it stands on disk.
    QVERIFY(now.open(QIODevice::ReadOnly));
    QCOMPARE(now.readAll(), QByteArray("MB = 1\r\n"));
}

void TestVpdWriter::directoryInTheWayIsAccessDenied() {
    QTemporaryDir dir;
    // A directory already has the name the file should get, so writeNewFile can neither create nor
    // replace the file.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("VPD.TXT")));
    const QString path = dir.filePath(QStringLiteral("VPD.TXT"));
    try {
        writeNewFile(path, "x");
        // Reached only if writeNewFile returns without throwing, which would mean the failure went
        // unreported.
        QFAIL("no error");
    } catch (const Error &e) {
        // Both parts are checked: the type name and the message. The message is one of the fixed
        // texts that fileErrorTexts lists.
        QCOMPARE(e.typeName(), QStringLiteral("EInOutError"));
        QCOMPARE(e.message(), QStringLiteral("File access denied"));
    }
    QVERIFY(QFileInfo(path).isDir()); // the directory is not the station's to remove
}

void TestVpdWriter::diskFullLeavesNoFile() {
    // /dev/full is a device that can be opened but answers every write with ENOSPC, which gives a
    // full disk without filling one.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full on this system");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("VPD.TXT"));
    // The target comes first and the link's name second. Through the link, writeNewFile gets an
    // ordinary path and still ends up writing to the device.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    try {
        // A hundred bytes can fit into a write buffer, in which case the error appears only when
        // the buffer is flushed. It must be reported in that case too.
        writeNewFile(path, QByteArray(100, 'x'));
        QFAIL("no error");
    } catch (const Error &e) {
        QCOMPARE(e.typeName(), QStringLiteral("EInOutError"));
        QCOMPARE(e.message(), QStringLiteral("Disk full"));
    }
    // exists() follows links and would also be false for a link whose target is gone. The second
    // check looks at the link itself, so the two together show that nothing is left under that
    // name.
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!QFileInfo(path).isSymLink());
}

QTEST_GUILESS_MAIN(TestVpdWriter)
#include "test_vpd_writer.moc"
