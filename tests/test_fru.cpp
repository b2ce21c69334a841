// tessel-fru, the reference hand-off: VPD.TXT files turned into IPMI FRU
// images and read back by an independent decoder, freeipmi's ipmi-fru; the
// files it refuses, with their messages; and the VPD.TXT of a real scan,
// handed off by the reference send.bat.

#include "station/Unit1.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/generated_locales.h"
#include "tests/support/station_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using Fields = QList<std::pair<QString, QString>>;

// One block of VPD.TXT: its title ("[Mainboard]", "[Backplane]", empty for
// an Others block) and its key lines in the station's order.
struct TestBlock {
    QString title;
    Fields fields;
    // ipmi-fru's name for a backplane's chassis type.
    QString chassisTypeName;

    // Gives the value of the first line with that key. A key the block lacks gives an empty
    // string, just like a key with an empty value. boardSerials and expectedDecoding rely on this:
    // an Others block has no board.serial_number and simply answers with nothing.
    QString value(const QString &key) const {
        for (const auto &[k, v] : fields) {
            if (k == key)
                return v;
        }
        return QString();
    }
    // Works on a copy, so mb.with(...) leaves mb itself usable for the next row. It replaces
    // values but adds no line: a key the block lacks leaves the copy unchanged without complaint.
    // That is why the rows with an unknown, missing or doubled key edit the list from vpdLines
    // instead. chassisTypeName is not touched, so a new chassis.type has to decode to the same
    // name.
    TestBlock with(const QString &key, const QString &value) const {
        TestBlock changed = *this;
        for (auto &field : changed.fields) {
            if (field.first == key)
                field.second = value;
        }
        return changed;
    }
};
using TestBlocks = QList<TestBlock>;

// The five product lines that end a mainboard or backplane block and make up the whole of an
// Others block. Here just the manufacturer has a value; the empty ones are still written to
// VPD.TXT, because tessel-fru refuses a block in which a key is missing.
Fields productFields(const QString &manufacturer) {
    return {{"product.manufacturer", manufacturer},
            {"product.product_name", ""},
            {"product.part_model_number", ""},
            {"product.product_version", ""},
            {"product.serial_number", ""}};
}

TestBlock mainboard(const QString &serial) {
    return {"[Mainboard]",
            Fields{{"board.mfg_date", "2026/03/07-09:05"},
                   {"board.manufacturer", "Ombrel"},
                   {"board.product_name", "MB-X1"},
                   {"board.serial_number", serial},
                   {"board.part_number", "70-0001-MB"},
                   {"board.sas_address", "5D2F7A01ABCDEF01"}} +
                productFields("Zanthe Systems"),
            QString()};
}

// The type text and the name ipmi-fru prints for it are given side by side, and nothing here
// checks that they belong together: a caller that changes the type to one of another kind must
// pass the matching name, as in backplane("2BP0009", "", "Unknown").
TestBlock backplane(const QString &serial, const QString &type = "2U",
                    const QString &typeName = "Rack Mount Chassis") {
    return {"[Backplane]",
            Fields{{"chassis.type", type},
                   {"chassis.part_number", ""},
                   {"chassis.serial_number", "Q123B0001"},
                   {"board.mfg_date", "2026/03/07-09:06"},
                   {"board.manufacturer", "Ombrel"},
                   {"board.product_name", "BP Y2"},
                   {"board.serial_number", serial},
                   {"board.part_number", "70-1001-BP"}} +
                productFields("Ombrel"),
            typeName};
}

// Without a title the block counts as no board: tessel-fru makes no image for it, and boardSerials
// and checkImages pass over it.
TestBlock others() {
    return {QString(), productFields("Ombrel"), QString()};
}

// Every field of the block given a value.
TestBlock filled(TestBlock block, const QString &value) {
    for (auto &field : block.fields) {
        // The serial stays because it names the image file and tells the boards apart, the date
        // because it must keep its own form to be accepted. A row that wants an empty date
        // therefore adds with("board.mfg_date", "").
        if (field.first != "board.serial_number" && field.first != "board.mfg_date")
            field.second = value;
    }
    return block;
}

// The lines of VPD.TXT as the station writes them, the global block last.
QStringList vpdLines(const TestBlocks &blocks) {
    QStringList lines;
    // The flags tell whether at least one block of each kind was seen, not how many: two
    // mainboards still give MB = 1.
    bool mb = false, bp = false;
    for (const TestBlock &block : blocks) {
        if (!block.title.isEmpty())
            lines << block.title;
        // An empty value still leaves the blank after the equals sign, as in "board.part_number =
        // ", so that the line keeps the " = " that separates key and value.
        for (const auto &[key, value] : block.fields)
            lines << key + " = " + value;
        lines << QString();
        mb = mb || block.title == "[Mainboard]";
        bp = bp || block.title == "[Backplane]";
    }
    return lines << "[Global]" << QStringLiteral("MB = %1").arg(int(mb))
                 << QStringLiteral("BP = %1").arg(int(bp));
}

// Encodes the lines one by one and ends each with CR LF, the last one included. The code set has
// to be that of the locale tessel-fru is then run under, unless a test wants the text to be
// unreadable there.
QByteArray crlfBytes(const QStringList &lines, const QByteArray &codeSet = "UTF-8") {
    QStringEncoder encoder(codeSet.constData());
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += encoder.encode(line) + "\r\n";
    return bytes;
}

// The blocks of a VPD.TXT the station wrote, read without tessel-fru.
TestBlocks blocksOf(const QString &text, const QString &chassisTypeName) {
    TestBlocks blocks;
    TestBlock block;
    for (const QString &line : text.split("\r\n")) {
        // The flags after this title are not parsed, and the last block is already in the list,
        // since its closing empty line comes before [Global].
        if (line == "[Global]")
            break;
        if (line.isEmpty()) {
            // A block is stored when its empty line is reached, not when its title is. Key lines
            // without a title before them thus form an Others block, and the fresh TestBlock keeps
            // the title from carrying over to the next one.
            blocks << block;
            block = TestBlock();
        } else if (line.startsWith('[')) {
            block.title = line;
            // A mainboard gets the name as well, which does no harm: expectedDecoding looks at it
            // just for a [Backplane] block.
            block.chassisTypeName = chassisTypeName;
        } else {
            // The first " = " separates, so a value may contain another one. For
            // "board.part_number = 70-0001-MB" the separator is at 17: the key is the first 17
            // characters and the value starts at 20.
            const qsizetype at = line.indexOf(" = ");
            block.fields << std::pair(line.left(at), line.mid(at + 3));
        }
    }
    return blocks;
}

// clang-format off
// What ipmi-fru prints for each key, in the order it prints them.
const Fields DecoderLabels = {
    {"chassis.part_number", "FRU Chassis Part Number"},
    {"chassis.serial_number", "FRU Chassis Serial Number"},
    {"chassis.type", "FRU Chassis Custom Info"},
    {"board.mfg_date", "FRU Board Manufacturing Date/Time"},
    {"board.manufacturer", "FRU Board Manufacturer"},
    {"board.product_name", "FRU Board Product Name"},
    {"board.serial_number", "FRU Board Serial Number"},
    {"board.part_number", "FRU Board Part Number"},
    {"board.sas_address", "FRU Board Custom Info"},
    {"product.manufacturer", "FRU Product Manufacturer Name"},
    {"product.product_name", "FRU Product Name"},
    {"product.part_model_number", "FRU Product Part/Model Number"},
    {"product.product_version", "FRU Product Version"},
    {"product.serial_number", "FRU Product Serial Number"},
};
// clang-format on

// "YYYY/MM/DD-HH:MI" as ipmi-fru shows it with TZ=UTC; an empty date is the
// FRU's "unspecified", minute 0.
QString decodedDate(const QString &date) {
    if (date.isEmpty())
        return "01/01/96 - 00:00:00";
    // Picks the parts by position, so the date must have its full width. "2026/03/07-09:05" gives
    // month "03", day "07", year "26" and time "09:05", put together as "03/07/26 - 09:05:00".
    return QStringLiteral("%1/%2/%3 - %4:00")
        .arg(date.mid(5, 2), date.mid(8, 2), date.mid(2, 2), date.mid(11, 5));
}

// ipmi-fru's lines for the block's image; it leaves out empty fields.
QStringList expectedDecoding(const TestBlock &block) {
    QStringList lines;
    // ipmi-fru prints the numeric chassis type under a name even when the type text is empty or
    // unknown. The text itself comes later, as the chassis custom info.
    if (block.title == "[Backplane]")
        lines << "FRU Chassis Type: " + block.chassisTypeName;
    // Goes by the decoder's order and not the block's: VPD.TXT has chassis.type first, while the
    // decoder shows it after the chassis part number and serial. A key the block lacks gives an
    // empty value and so no line, which lets one table serve both kinds of board.
    for (const auto &[key, label] : DecoderLabels) {
        const QString value = block.value(key);
        // The date is the exception to leaving out empty fields, since an image without a date
        // still holds a minute count of 0 and the decoder prints that as a date.
        if (key == "board.mfg_date")
            lines << label + ": " + decodedDate(value);
        else if (!value.isEmpty())
            lines << label + ": " + value;
    }
    return lines;
}

// Administration tools are often installed in folders an ordinary user's PATH leaves out, so those
// are tried after PATH. An empty result means not installed, which initTestCase turns into a skip
// or a failure.
QString ipmiFruPath() {
    QString path = QStandardPaths::findExecutable("ipmi-fru");
    if (path.isEmpty())
        path = QStandardPaths::findExecutable("ipmi-fru", {"/usr/sbin", "/sbin"});
    return path;
}

// The image as ipmi-fru decodes it, without its heading and empty lines.
// It exits 0 even on a checksum error, so its own error lines stay in and
// fail the comparison. It prints 8-bit text as the bytes it read.
QStringList ipmiFruLines(const QString &image) {
    QProcess decoder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    decoder.setProcessEnvironment(env);
    decoder.start(ipmiFruPath(), {"--fru-file=" + image});
    // Also false when the program could not be started. The text returned equals no expected
    // decoding, so the comparison in checkImages fails and shows the reason.
    if (!decoder.waitForFinished(30000))
        return {"<ipmi-fru did not finish>"};
    QStringList lines;
    const QByteArray error = decoder.readAllStandardError();
    // Anything on standard error counts, whatever the exit code, and goes in front of the decoded
    // lines. No expected decoding begins that way, so the comparison fails with the decoder's
    // message in view.
    if (!error.isEmpty() || decoder.exitCode() != 0)
        lines << QStringLiteral("<ipmi-fru exit %1: %2>")
                     .arg(decoder.exitCode())
                     .arg(QString::fromLatin1(error));
    // Latin-1 turns every byte into the character of the same number, so byte E9h becomes "é".
    // That makes the output comparable with the test's values and shows that the image really
    // holds ISO 8859-1 and not UTF-8, which would come out as two characters.
    const QStringList output = QString::fromLatin1(decoder.readAllStandardOutput()).split('\n');
    for (const QString &line : output) {
        if (line.isEmpty() || line.startsWith("FRU Inventory From File:"))
            continue;
        // Takes off the decoder's indent of two blanks and nothing more. Trimming would lose
        // values that are blanks themselves, such as the part number " " in the row with one
        // character.
        lines << (line.startsWith("  ") ? line.mid(2) : line);
    }
    return lines;
}

struct FruRun {
    // Stays -1 when the program did not start, did not end in time or crashed, which no test
    // expects as a result.
    int exitCode = -1;
    QStringList out;
    QStringList err;
};

// Locales the test builds itself with localedef, so that the machine need
// not have them generated.
const QStringList BuiltLocales = {"zh_TW.BIG5", "en_US.ISO-8859-1"};

// Takes what follows the first dot: "zh_TW.BIG5" gives "BIG5" and "C.UTF-8" gives "UTF-8". The
// same name serves to write VPD.TXT and to read the program's output, so the locales used here
// have to carry their code set in their name.
QByteArray codeSetOf(const QString &locale) {
    return locale.section('.', 1).toLatin1();
}

// tessel-fru in dir under the locale; its output decoded from the locale's
// code set, in which it prints. Each NAME=VALUE of environment is set
// afterwards; NAME= removes the variable.
FruRun runFru(const QString &dir, const QStringList &args, const QString &locale,
              const QString &localeDir, const QStringList &environment = {}) {
    QProcess fru;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL already outranks LANG, but a test may take LC_ALL away again through environment, and
    // then the machine's LANG would decide the remaining categories. LANGUAGE could choose
    // translated messages, and the tests compare these word for word.
    env.remove("LANG");
    env.remove("LANGUAGE");
    env.insert("LC_ALL", locale);
    // LOCPATH makes glibc pass over the system's locale archive, so it is set just for the locales
    // built by the test. C.UTF-8 is looked up in the usual way, and callers that use it may pass
    // an empty localeDir.
    if (BuiltLocales.contains(locale))
        env.insert("LOCPATH", localeDir);
    for (const QString &setting : environment) {
        const QString name = setting.section('=', 0, 0);
        const QString value = setting.section('=', 1);
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    fru.setProcessEnvironment(env);
    fru.setWorkingDirectory(dir);
    fru.start(qEnvironmentVariable("TESSEL_FRU"), args);
    FruRun run;
    // False for a program that failed to start as well as for one that hangs. The result then
    // keeps exit code -1 and no output, and a process still running is killed when fru goes out of
    // scope.
    if (!fru.waitForFinished(30000))
        return run;
    // After a crash QProcess has no meaningful exit code, so a crash is told apart by -1 and
    // cannot pass for a refusal with exit code 1.
    run.exitCode = fru.exitStatus() == QProcess::NormalExit ? fru.exitCode() : -1;
    const auto lines = [&](const QByteArray &bytes) {
        const QString text = QStringDecoder(codeSetOf(locale).constData()).decode(bytes);
        // Dropping empty parts removes the one after the last line break, so a silent run gives an
        // empty list and a run with one message a list of one.
        return text.split('\n', Qt::SkipEmptyParts);
    };
    run.out = lines(fru.readAllStandardOutput());
    run.err = lines(fru.readAllStandardError());
    return run;
}

// The serials of the boards, each once, in the file's order.
QStringList boardSerials(const TestBlocks &blocks) {
    QStringList serials;
    for (const TestBlock &block : blocks) {
        const QString serial = block.value("board.serial_number");
        // Without the title check an Others block would add an empty serial, and checkImages would
        // then wait for an image named ".bin".
        if (!block.title.isEmpty() && !serials.contains(serial))
            serials << serial;
    }
    return serials;
}

// Every image in dir/fru decodes to the values of its board's first block.
void checkImages(const QString &dir, const TestBlocks &blocks) {
    // Compares the folder as a whole first and then each image. A QCOMPARE that fails here leaves
    // this function but not the test that called it; the test is still marked as failed.
    const QStringList serials = boardSerials(blocks);
    QStringList files;
    for (const QString &serial : serials)
        files << serial + ".bin";
    files.sort();
    // The full list is compared, so an image too many is as much a failure as one missing. When no
    // board is expected the folder has to be without files, which is how the row with both boards
    // refused is checked.
    QCOMPARE(QDir(dir + "/fru").entryList(QDir::Files, QDir::Name), files);
    for (const QString &serial : serials) {
        for (const TestBlock &block : blocks) {
            if (block.value("board.serial_number") != serial || block.title.isEmpty())
                continue;
            // As text, so that a failure shows both decodings.
            QCOMPARE(ipmiFruLines(dir + "/fru/" + serial + ".bin").join('\n'),
                     expectedDecoding(block).join('\n'));
            // One block per board is enough: tessel-fru refuses a board whose blocks differ, so a
            // later block with this serial holds the same values.
            break;
        }
    }
}

} // namespace

// Makes the list of blocks a type that QTest can store in a column of its data tables and hand
// back through QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TestBlocks)

class TestFru : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void roundTrip_data();
    void roundTrip();
    void refusals_data();
    void refusals();
    void lateDates_data();
    void lateDates();
    void boardRefusedAlone_data();
    void boardRefusedAlone();
    void fileRefusedRemovesItsBoardsEarlierImages();
    void codeSetOfTheCharacterTypeLocale();
    void outputFolder();
    void unreadableFile();
    void sendBatReportsFailures();
    void imagesOfARealScan();
    void queuedScansHandOffTheirOwnFiles_data();
    void queuedScansHandOffTheirOwnFiles();
    void sendBatAsksTheOperator();

  private:
    void requireLocale(const QString &locale);

    GeneratedLocales locales_;
    // The locales of BuiltLocales that localedef managed to build, filled once by initTestCase and
    // read by requireLocale.
    QStringList builtLocales_;
};

void TestFru::initTestCase() {
    // Under CI a missing tool is a failure, so that a run which decoded nothing cannot look like a
    // pass. On a developer's machine the same gap is just a skip.
    const bool ci = qEnvironmentVariable("CI") == "true";
    // An unset variable gives an empty path, which does not exist, so the run ends here with a
    // clear message instead of failing later in every test that starts the program.
    QVERIFY2(QFile::exists(qEnvironmentVariable("TESSEL_FRU")), "TESSEL_FRU names no program");
    if (ipmiFruPath().isEmpty()) {
        if (ci)
            QFAIL("ipmi-fru (freeipmi-tools) is not installed under CI");
        QSKIP("ipmi-fru (freeipmi-tools) is not installed: nothing decodes the images");
    }
    for (const QString &locale : BuiltLocales) {
        // One locale that cannot be built does not stop the run outside CI, since most rows use
        // C.UTF-8 and need none of these.
        if (locales_.generate(locale))
            builtLocales_ << locale;
        else if (ci)
            QFAIL(qPrintable(locales_.error()));
    }
}

void TestFru::requireLocale(const QString &locale) {
    if (BuiltLocales.contains(locale) && !builtLocales_.contains(locale))
        QSKIP(qPrintable("localedef could not build " + locale));
}

void TestFru::roundTrip_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<TestBlocks>("blocks");

    const QString latin1 = "Zürich Systèmes ±½ ÿ";
    // A FRU field's length has six bits in its type/length byte, so 63 is the largest value.
    // refusals_data appends one more character to the same text to get the first length that is
    // refused.
    const QString longest = QString(63, 'W');
    // Equal in every value to the first block of the assembly row, which is what makes the
    // repetition acceptable: six blocks, one of them no board and one a repeat, give four images.
    TestBlock sameBoardTwice = mainboard("1MB0201");

    // clang-format off
    QTest::newRow("mainboard") << "C.UTF-8" << TestBlocks{mainboard("1MB0001")};
    QTest::newRow("backplane") << "C.UTF-8" << TestBlocks{backplane("2BP0009")};
    QTest::newRow("assembly with several boards, another part and a board listed twice")
        << "C.UTF-8"
        << TestBlocks{mainboard("1MB0201"), mainboard("1MB0301").with("board.sas_address", ""),
                      backplane("2BP0202"), others(),
                      backplane("2BP0302").with("chassis.serial_number", "SUBAT001"),
                      sameBoardTwice};
    // filled leaves serial and date alone, so the mainboard's date is emptied separately while the
    // backplane keeps its own. The row thus covers a board with no date and one with nothing but a
    // date and a serial.
    QTest::newRow("empty values")
        << "C.UTF-8"
        << TestBlocks{filled(mainboard("1MB0001"), "").with("board.mfg_date", ""),
                      filled(backplane("2BP0009", "", "Unknown"), "")};
    // The backplane's serial is 62 letters and a digit, 63 in all like the mainboard's but
    // different from it, so that the two boards get an image each.
    QTest::newRow("longest fields")
        << "C.UTF-8"
        << TestBlocks{filled(mainboard(longest), longest),
                      filled(backplane(QString(62, 'V') + "2", longest, "Unknown"), longest)};
    // In the FRU's type/length byte, 8-bit text of length one would be C1h, the mark that ends the
    // list of fields. One character therefore has to be stored as packed 6-bit ASCII. The values
    // cover a capital letter, a digit, a sign and a blank.
    QTest::newRow("one character in packed 6-bit ASCII")
        << "C.UTF-8"
        << TestBlocks{filled(mainboard("1"), "X").with("product.manufacturer", "-"),
                      filled(backplane("2", "", "Unknown"), "7").with("chassis.part_number", " ")};
    // The mainboard's serial has an accented letter as well, so the name of the image file is
    // outside ASCII here, not just its contents.
    QTest::newRow("8-bit characters from UTF-8")
        << "C.UTF-8"
        << TestBlocks{filled(mainboard("1MB-É01"), latin1),
                      filled(backplane("2BP0009", latin1, "Unknown"), latin1)};
    // The limit counts the bytes of the FRU's own text and not those of VPD.TXT: each "é" takes
    // two bytes in UTF-8 but one in ISO 8859-1. The refused counterpart is the row with 64 of
    // them.
    QTest::newRow("63 8-bit characters from UTF-8, 126 bytes there")
        << "C.UTF-8" << TestBlocks{filled(mainboard("1MB0001"), QString(63, u'é'))};
    // filled overwrites chassis.type too, so the backplane gets "2U" back afterwards to match its
    // default name, Rack Mount Chassis.
    QTest::newRow("8-bit characters from ISO 8859-1")
        << "en_US.ISO-8859-1"
        << TestBlocks{filled(mainboard("1MB0001"), latin1),
                      filled(backplane("2BP0009"), latin1).with("chassis.type", "2U")};
    // The signs chosen exist in Big5 as well as in ISO 8859-1, so they survive the way from one to
    // the other. Chinese characters do not, as a row of refusals_data shows.
    QTest::newRow("8-bit characters from Big5")
        << "zh_TW.BIG5"
        << TestBlocks{mainboard("1MB0001").with("board.product_name", "MB ±5°C §2 ×4")};
    // The counter has 3 bytes and counts minutes from 1996/01/01-00:00, where 0 means unspecified.
    // So 00:01 is the first date it can hold, as 1. The last is 16777215 minutes, which is 11650
    // days and 1215 minutes: 2027/11/24-20:15.
    QTest::newRow("first and last minute of the FRU's clock, a leap day")
        << "C.UTF-8"
        << TestBlocks{mainboard("1MB0001").with("board.mfg_date", "1996/01/01-00:01"),
                      mainboard("1MB0002").with("board.mfg_date", "2027/11/24-20:15"),
                      mainboard("1MB0003").with("board.mfg_date", "2024/02/29-23:59")};

    // The backplane type text becomes the SMBIOS chassis type; ipmi-fru
    // names the types up to Blade Enclosure (1Dh).
    const std::pair<const char *, const char *> chassisTypes[] = {
        {"1U", "Rack Mount Chassis"},         {"2U", "Rack Mount Chassis"},
        {"4u-24bay", "Rack Mount Chassis"},   {"2U 12", "Rack Mount Chassis"},
        {"Rack", "Rack Mount Chassis"},       {"Tower", "Tower"},
        {"blade", "Blade"},                   {"Blade Enclosure", "Blade Enclosure"},
        {"JBOD", "Expansion Chassis"},        {"RAID", "RAID Chassis"},
        {"Main Server Chassis", "Main Server Chassis"},
        {"Multi-node", "Multi-system chassis"}, {"Pizza Box", "Pizza Box"},
        {"2Ux", "Unknown"},                   {"U2", "Unknown"},
        {"Backplane 12", "Unknown"},
    };
    // clang-format on
    for (const auto &[text, name] : chassisTypes)
        QTest::addRow("chassis type \"%s\"", text)
            << "C.UTF-8" << TestBlocks{backplane("2BP0009", text, name)};
}

void TestFru::roundTrip() {
    QFETCH(QString, locale);
    QFETCH(TestBlocks, blocks);
    requireLocale(locale);
    QTemporaryDir dir;
    // The file is written in the code set of the locale that tessel-fru will run under, which is
    // how it has to be read back.
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines(blocks), codeSetOf(locale))));

    const FruRun run = runFru(dir.path(), {"VPD.TXT"}, locale, locales_.path());
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.exitCode, 0);
    QStringList expectedOut;
    // One line of output is expected for each image, in the order in which the boards first
    // appear, so a board listed twice is reported once.
    for (const QString &serial : boardSerials(blocks)) {
        const QString image = dir.filePath("fru/" + serial + ".bin");
        // The search cannot come back empty, because the serial was taken from these same blocks.
        // The title keeps its brackets, so a line reads "fru/1MB0001.bin: [Mainboard] 1MB0001, "
        // and then the size.
        const QString kind = std::find_if(blocks.cbegin(), blocks.cend(), [&](const TestBlock &b) {
                                 return b.value("board.serial_number") == serial;
                             })->title;
        expectedOut << QStringLiteral("fru/%1.bin: %2 %1, %3 bytes")
                           .arg(serial, kind)
                           .arg(QFileInfo(image).size());
    }
    QCOMPARE(run.out, expectedOut);
    checkImages(dir.path(), blocks);
}

void TestFru::refusals_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("vpd");
    QTest::addColumn<QStringList>("messages");

    // Lines of a mainboard block: 1 title, 2 board.mfg_date, 3 manufacturer,
    // 4 product name, 5 serial, 6 part, 7 SAS address, 8-12 product, 13 empty.
    // A second block starts on line 14; a backplane's chassis.type is on 2,
    // its board.serial_number on 8.
    const auto file = [](const TestBlocks &blocks) { return crlfBytes(vpdLines(blocks)); };
    const TestBlock mb = mainboard("1MB0001");
    const QString longest = QString(63, 'W');
    QStringList noGlobal = vpdLines({mb});
    // Cuts off the three global lines and leaves the 13 of the block. The block itself is
    // complete, so the missing [Global] is the one thing wrong, reported on the last line.
    noGlobal.resize(13);
    QStringList afterGlobal = vpdLines({mb}) << "" << vpdLines({mainboard("1MB0002")}).mid(0, 13);
    QStringList unknownKey = vpdLines({mb});
    unknownKey.insert(7, "board.asset_tag = A1");
    QStringList missingKey = vpdLines({mb});
    missingKey.removeAt(4);
    QStringList twice = vpdLines({mb});
    twice.insert(3, "board.manufacturer = Zanthe Systems");
    QStringList notKeyLine = vpdLines({mb});
    notKeyLine[5] = "board.part_number=70-0001-MB";
    QStringList unknownTitle = vpdLines({mb});
    unknownTitle[0] = "[Fan]";
    QStringList othersWithBoardKey = vpdLines({others(), mb});
    othersWithBoardKey.insert(1, "board.serial_number = 1FAN0203");
    QStringList badFlag = vpdLines({mb});
    badFlag.last() = "BP = 2";
    QStringList noEmptyLine = vpdLines({mb, mainboard("1MB0002")});
    noEmptyLine.removeAt(12);
    QByteArray big5InUtf8 = file({mb});
    big5InUtf8.replace("MB-X1", "\xad\x49\xaa\x4f"); // 背板 in Big5

    const QString noImage = "tessel-fru: no image written";
    // clang-format off
    QTest::newRow("date at the start of the FRU's clock")
        << "C.UTF-8" << file({mb.with("board.mfg_date", "1996/01/01-00:00")})
        << QStringList{"VPD.TXT:2: board.mfg_date: 1996/01/01-00:00 is not after "
                       "1996/01/01-00:00, where the FRU's minute counter starts (0 means "
                       "\"unspecified\")", noImage};
    QTest::newRow("date before the FRU's clock")
        << "C.UTF-8" << file({mb.with("board.mfg_date", "1995/12/31-23:59")})
        << QStringList{"VPD.TXT:2: board.mfg_date: 1995/12/31-23:59 is not after "
                       "1996/01/01-00:00, where the FRU's minute counter starts (0 means "
                       "\"unspecified\")", noImage};
    // Wrong separators, a day that does not exist, an hour past 23, parts without leading zeros
    // and a trailing blank. The last shows that the value is not trimmed before it is judged.
    for (const char *date : {"2026-03-07 09:05", "2026/02/30-10:00", "2026/03/07-24:00",
                             "2026/3/7-9:05", "2026/03/07-09:05 "})
        QTest::addRow("malformed date \"%s\"", date)
            << "C.UTF-8" << file({mb.with("board.mfg_date", date)})
            << QStringList{QStringLiteral("VPD.TXT:2: board.mfg_date: \"%1\" is not a date of "
                                          "the form YYYY/MM/DD-HH:MI").arg(date), noImage};
    QTest::newRow("field over 63 bytes")
        << "C.UTF-8" << file({mb.with("board.part_number", longest + "W")})
        << QStringList{"VPD.TXT:6: board.part_number: 64 bytes; a FRU field holds at most 63",
                       noImage};
    // In UTF-8 these are 128 bytes, yet the message says 64: the length is taken after the
    // conversion to ISO 8859-1.
    QTest::newRow("8-bit field over 63 bytes")
        << "C.UTF-8" << file({backplane("2BP0009", QString(64, u'é'))})
        << QStringList{"VPD.TXT:2: chassis.type: 64 bytes; a FRU field holds at most 63",
                       noImage};
    QTest::newRow("character outside ISO 8859-1")
        << "C.UTF-8" << file({mb.with("board.manufacturer", "Ombrel €")})
        << QStringList{"VPD.TXT:3: board.manufacturer: character \"€\" (U+20AC) is not in "
                       "ISO 8859-1 (Latin-1), the FRU's 8-bit text", noImage};
    QTest::newRow("Chinese backplane type from Big5")
        << "zh_TW.BIG5" << crlfBytes(vpdLines({backplane("2BP0009", "背板")}), "BIG5")
        << QStringList{"VPD.TXT:2: chassis.type: character \"背\" (U+80CC) is not in "
                       "ISO 8859-1 (Latin-1), the FRU's 8-bit text", noImage};
    QTest::newRow("Big5 bytes in a UTF-8 locale")
        << "C.UTF-8" << big5InUtf8
        << QStringList{"VPD.TXT:4: not valid text in the locale's code set UTF-8", noImage};
    QTest::newRow("control character")
        << "C.UTF-8" << file({mb.with("board.product_name", "MB\tX1")})
        << QStringList{"VPD.TXT:4: board.product_name: control character (U+0009) is not in "
                       "ISO 8859-1 (Latin-1), the FRU's 8-bit text", noImage};
    // A small letter fits neither way of storing a field: it is too short for 8-bit text and has
    // no code in packed 6-bit ASCII.
    QTest::newRow("one character outside packed 6-bit ASCII")
        << "C.UTF-8" << file({mb.with("board.part_number", "a")})
        << QStringList{"VPD.TXT:6: board.part_number: one character: the FRU's 8-bit text "
                       "needs two or more, and packed 6-bit ASCII holds only blanks, digits, "
                       "capital letters and the signs !\"#$%&'()*+,-./:;<=>?@[\\]^_", noImage};
    QTest::newRow("empty board serial")
        << "C.UTF-8" << file({mainboard("")})
        << QStringList{"VPD.TXT:5: board.serial_number: empty: the image file is named after "
                       "the board serial", noImage};
    // The serial becomes part of a path, so "../1MB0001" would put the image beside the fru folder
    // instead of in it.
    QTest::newRow("board serial leading out of the folder")
        << "C.UTF-8" << file({mainboard("../1MB0001")})
        << QStringList{"VPD.TXT:5: board.serial_number: \"/\" cannot be part of an image file "
                       "name", noImage};
    QTest::newRow("board serial ..")
        << "C.UTF-8" << file({backplane("..")})
        << QStringList{"VPD.TXT:8: board.serial_number: \"..\" cannot name an image file",
                       noImage};
    QTest::newRow("no [Global] block")
        << "C.UTF-8" << crlfBytes(noGlobal)
        << QStringList{"VPD.TXT:13: no [Global] block at the end: the file is incomplete",
                       noImage};
    // With no line to point at, the message names the file alone.
    QTest::newRow("empty file")
        << "C.UTF-8" << QByteArray()
        << QStringList{"VPD.TXT: no [Global] block at the end: the file is incomplete", noImage};
    QTest::newRow("block after [Global]")
        << "C.UTF-8" << crlfBytes(afterGlobal)
        << QStringList{"VPD.TXT:18: after the [Global] block, which ends the file", noImage};
    QTest::newRow("flag neither 0 nor 1")
        << "C.UTF-8" << crlfBytes(badFlag)
        << QStringList{"VPD.TXT:16: BP: neither 0 nor 1", noImage};
    QTest::newRow("unknown key")
        << "C.UTF-8" << crlfBytes(unknownKey)
        << QStringList{"VPD.TXT:8: board.asset_tag: not a key of a [Mainboard] block", noImage};
    QTest::newRow("missing key")
        << "C.UTF-8" << crlfBytes(missingKey)
        << QStringList{"VPD.TXT:1: board.serial_number: missing from a [Mainboard] block "
                       "starting on this line", noImage};
    QTest::newRow("key twice")
        << "C.UTF-8" << crlfBytes(twice)
        << QStringList{"VPD.TXT:4: board.manufacturer: given twice in a [Mainboard] block, "
                       "first on line 3", noImage};
    QTest::newRow("not a key line")
        << "C.UTF-8" << crlfBytes(notKeyLine)
        << QStringList{"VPD.TXT:1: board.part_number: missing from a [Mainboard] block starting "
                       "on this line",
                       "VPD.TXT:6: not a \"key = value\" line", noImage};
    QTest::newRow("unknown block title")
        << "C.UTF-8" << crlfBytes(unknownTitle)
        << QStringList{"VPD.TXT:1: unknown block title [Fan]", noImage};
    QTest::newRow("Others block with a board key")
        << "C.UTF-8" << crlfBytes(othersWithBoardKey)
        << QStringList{"VPD.TXT:2: board.serial_number: not a key of an Others block (product "
                       "lines only)", noImage};
    QTest::newRow("block without its closing empty line")
        << "C.UTF-8" << crlfBytes(noEmptyLine)
        << QStringList{"VPD.TXT:13: a title inside a block: the block above lacks its closing "
                       "empty line", noImage};
    // clang-format on
    QTest::newRow("every problem, in the order of the lines, a refused board's too")
        << "C.UTF-8"
        << file({mb.with("board.sas_address", QString(64, 'S')),
                 mainboard("1MB0002").with("board.mfg_date", "1990/01/01-00:00"),
                 mainboard("1MB0002")})
        << QStringList{"VPD.TXT:7: board.sas_address: 64 bytes; a FRU field holds at most 63",
                       "VPD.TXT:15: board.mfg_date: 1990/01/01-00:00 is not after "
                       "1996/01/01-00:00, where the FRU's minute counter starts (0 means "
                       "\"unspecified\")",
                       "VPD.TXT:28: board.mfg_date: board 1MB0002 is listed twice and its "
                       "board.mfg_date differs from line 15: one image cannot hold both",
                       noImage};
}

// A refused file writes no image and leaves the images of boards it does
// not name as they were (those of its own boards go: see
// fileRefusedRemovesItsBoardsEarlierImages).
void TestFru::refusals() {
    QFETCH(QString, locale);
    QFETCH(QByteArray, vpd);
    QFETCH(QStringList, messages);
    requireLocale(locale);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), vpd));
    QVERIFY(QDir(dir.path()).mkdir("fru"));
    // Stands for a board the file does not name; its bytes are compared afterwards, so an image
    // rewritten in place would show as well.
    QVERIFY(writeFile(dir.filePath("fru/9MB0001.bin"), "earlier image"));

    // Without arguments tessel-fru reads VPD.TXT from its working folder, which is how these rows
    // run it.
    const FruRun run = runFru(dir.path(), {}, locale, locales_.path());
    QCOMPARE(run.err.join('\n'), messages.join('\n'));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QStringList());
    // Hidden files are listed too, so that a temporary file left behind by a refused run would be
    // noticed.
    QCOMPARE(QDir(dir.filePath("fru")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"9MB0001.bin"});
    QCOMPARE(readFile(dir.filePath("fru/9MB0001.bin")), QByteArray("earlier image"));
}

void TestFru::lateDates_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("refused");
    QTest::newRow("by default") << QStringList() << false;
    QTest::newRow("--refuse-late-dates") << QStringList{"--refuse-late-dates"} << true;
    // The option that asked for today's default, which a send.bat may still give.
    QTest::newRow("--unspecified-late-dates") << QStringList{"--unspecified-late-dates"} << false;
}

// A date past the FRU's clock, as every board will have from 2027-11-24
// 20:16 on: "unspecified" and a warning, so that the line goes on making
// images; refused only when the plant asks for it.
void TestFru::lateDates() {
    QFETCH(QStringList, args);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    // One minute more than the counter holds: 16777216 needs a fourth byte. The backplane keeps a
    // normal date, which shows whether one late board affects the other.
    const TestBlock late = mainboard("1MB0001").with("board.mfg_date", "2027/11/24-20:16");
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines({late, backplane("2BP0009")}))));

    const FruRun run = runFru(dir.path(), args, "C.UTF-8", locales_.path());
    const QString pastTheEnd = "2027/11/24-20:16 is past 2027/11/24-20:15, the last minute "
                               "the FRU's 3-byte minute counter holds";
    if (refused) {
        QCOMPARE(run.err, (QStringList{"VPD.TXT:2: board.mfg_date: " + pastTheEnd,
                                       "tessel-fru: no image written"}));
        QCOMPARE(run.exitCode, 1);
        // A refusal comes before anything is written, so not even the folder is made.
        QVERIFY(!QFileInfo::exists(dir.filePath("fru")));
        return;
    }
    // A warning goes to standard error like a refusal, so the exit code is what tells them apart:
    // 0 here, 1 above.
    QCOMPARE(run.err, QStringList{"VPD.TXT:2: board.mfg_date: warning: " + pastTheEnd +
                                  ": written as 0, \"unspecified\""});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.size(), 2);
    // The late date is expected back as an empty one, which decodedDate turns into 01/01/96 -
    // 00:00:00. All other values of the board have to be unchanged.
    checkImages(dir.path(), {late.with("board.mfg_date", ""), backplane("2BP0009")});
}

void TestFru::boardRefusedAlone_data() {
    QTest::addColumn<TestBlocks>("blocks");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<TestBlocks>("written");

    // A mainboard block has 13 lines, a backplane block 15.
    const TestBlock mb = mainboard("1MB0001");
    const TestBlock bp = backplane("2BP0009");
    // clang-format off
    QTest::newRow("a board moved between two assemblies: two dates")
        << TestBlocks{mb, mb.with("board.mfg_date", "2026/03/13-08:20"), bp}
        << QStringList{"VPD.TXT:15: board.mfg_date: board 1MB0001 is listed twice and its "
                       "board.mfg_date differs from line 2: one image cannot hold both",
                       "tessel-fru: no image written for board 1MB0001"}
        << TestBlocks{bp};
    QTest::newRow("listed twice with another manufacturer, between two boards")
        << TestBlocks{mainboard("1MB0002"), mb, mb.with("board.manufacturer", "Zanthe Systems"),
                      bp}
        << QStringList{"VPD.TXT:29: board.manufacturer: board 1MB0001 is listed twice and its "
                       "board.manufacturer differs from line 16: one image cannot hold both",
                       "tessel-fru: no image written for board 1MB0001"}
        << TestBlocks{mainboard("1MB0002"), bp};
    QTest::newRow("mainboard and backplane with one serial")
        << TestBlocks{mb, backplane("1MB0001"), mainboard("1MB0002")}
        << QStringList{"VPD.TXT:21: board.serial_number: 1MB0001 is also the serial of the "
                       "[Mainboard] block on line 1",
                       "tessel-fru: no image written for board 1MB0001"}
        << TestBlocks{mainboard("1MB0002")};
    QTest::newRow("two boards refused, the only ones")
        << TestBlocks{mb, bp, bp.with("chassis.type", "1U"), mb.with("board.part_number", "70-0002")}
        << QStringList{"VPD.TXT:30: chassis.type: board 2BP0009 is listed twice and its "
                       "chassis.type differs from line 15: one image cannot hold both",
                       "VPD.TXT:49: board.part_number: board 1MB0001 is listed twice and its "
                       "board.part_number differs from line 6: one image cannot hold both",
                       "tessel-fru: no image written for board 2BP0009",
                       "tessel-fru: no image written for board 1MB0001"}
        << TestBlocks{};
    // clang-format on
}

// One board whose blocks differ (the plant recorded it twice) refuses that
// board, by name, and no other: the others get their images, an earlier
// image of the refused board is removed, so that no writer programs it in
// place of the values refused, and the exit code tells send.bat that
// something was refused. The image of a board the file does not name stays.
void TestFru::boardRefusedAlone() {
    QFETCH(TestBlocks, blocks);
    QFETCH(QStringList, messages);
    QFETCH(TestBlocks, written);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines(blocks))));
    QVERIFY(QDir(dir.path()).mkdir("fru"));
    // 1MB0001 is refused in each row, so the message about its removed image is expected each
    // time. A refused 2BP0009 has no earlier image and adds no such message.
    QVERIFY(writeFile(dir.filePath("fru/1MB0001.bin"), "earlier image"));
    QVERIFY(writeFile(dir.filePath("fru/9MB0001.bin"), "another board's image"));

    const FruRun run = runFru(dir.path(), {}, "C.UTF-8", QString());
    QCOMPARE(run.err.join('\n'),
             (messages + QStringList{"tessel-fru: removed the earlier image fru/1MB0001.bin of "
                                     "board 1MB0001"})
                 .join('\n'));
    QCOMPARE(run.exitCode, 1);
    // One line of output per image written; with both boards refused there is none.
    QCOMPARE(run.out.size(), boardSerials(written).size());
    QVERIFY(!QFile::exists(dir.filePath("fru/1MB0001.bin")));
    QCOMPARE(readFile(dir.filePath("fru/9MB0001.bin")), QByteArray("another board's image"));
    // checkImages compares the whole folder, so the other board's image, already checked above,
    // has to go first.
    QVERIFY(QFile::remove(dir.filePath("fru/9MB0001.bin")));
    checkImages(dir.path(), written);
}

// A file refused as a whole writes nothing, and the earlier images of the
// boards it names go too: the station has logged the scan as done.
void TestFru::fileRefusedRemovesItsBoardsEarlierImages() {
    QTemporaryDir dir;
    // Just the mainboard's date is wrong. The backplane is in order, yet its earlier image has to
    // go too, because the file is refused as a whole.
    const TestBlocks blocks{mainboard("1MB0001").with("board.mfg_date", "1996/01/01-00:00"),
                            backplane("2BP0009")};
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines(blocks))));
    QVERIFY(QDir(dir.path()).mkdir("fru"));
    for (const char *name : {"1MB0001.bin", "2BP0009.bin", "9MB0001.bin"})
        QVERIFY(writeFile(dir.filePath(QStringLiteral("fru/") + name), "earlier image"));

    const FruRun run = runFru(dir.path(), {}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 1);
    // Starts at the summary line and so passes over the message about the date, which refusals
    // checks word for word.
    QCOMPARE(
        run.err.mid(run.err.indexOf("tessel-fru: no image written")),
        (QStringList{"tessel-fru: no image written",
                     "tessel-fru: removed the earlier image fru/1MB0001.bin of board 1MB0001",
                     "tessel-fru: removed the earlier image fru/2BP0009.bin of board 2BP0009"}));
    QCOMPARE(QDir(dir.filePath("fru")).entryList(QDir::Files), QStringList{"9MB0001.bin"});
}

// tessel-fru reads VPD.TXT in the code set the station writes it in, that of
// the environment's LC_CTYPE, even when another category names a locale the
// machine lacks (which leaves a program's setlocale(LC_ALL, "") in the C
// locale).
void TestFru::codeSetOfTheCharacterTypeLocale() {
    requireLocale("zh_TW.BIG5");
    QTemporaryDir dir;
    const TestBlocks blocks{mainboard("1MB0001").with("board.product_name", "MB ±5°C §2 ×4")};
    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines(blocks), "BIG5")));

    // LC_ALL has to be removed, as it would outrank both other variables and hide what is tested.
    // The locale is still passed as an argument, because runFru uses it to set LOCPATH and to
    // decode the output.
    const FruRun run = runFru(dir.path(), {}, "zh_TW.BIG5", locales_.path(),
                              {"LC_ALL=", "LC_CTYPE=zh_TW.BIG5", "LC_TIME=xx_XX.UTF-8"});
    QCOMPARE(run.err, QStringList());
    QCOMPARE(run.exitCode, 0);
    checkImages(dir.path(), blocks);
}

void TestFru::outputFolder() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("station"));
    const TestBlocks blocks{mainboard("1MB0001")};
    QVERIFY(writeFile(dir.filePath("station/VPD.TXT"), crlfBytes(vpdLines(blocks))));

    // By default beside the file.
    FruRun run = runFru(dir.path(), {"station/VPD.TXT"}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.size(), 1);
    // The image's path is printed as it follows from the argument, relative to the working folder
    // and not to the folder of the file.
    QVERIFY2(run.out.first().startsWith("station/fru/1MB0001.bin: "), qPrintable(run.out.first()));
    checkImages(dir.filePath("station"), blocks);

    // --out, created with its parents.
    run = runFru(dir.filePath("station"), {"--out", "../images/line1"}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 0);
    // The same VPD.TXT gives an image of the same size in either folder; the contents of the
    // default one were checked above.
    QCOMPARE(QFile(dir.filePath("images/line1/1MB0001.bin")).size(),
             QFile(dir.filePath("station/fru/1MB0001.bin")).size());

    // A folder that cannot be made: nothing is written.
    QVERIFY(writeFile(dir.filePath("taken"), "a file"));
    run = runFru(dir.path(), {"--out", "taken/fru", "station/VPD.TXT"}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringList{"tessel-fru: cannot create the folder taken/fru"});
}

void TestFru::unreadableFile() {
    QTemporaryDir dir;
    FruRun run = runFru(dir.path(), {}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringList{"tessel-fru: cannot read VPD.TXT: No such file or directory"});
    QVERIFY(!QFileInfo::exists(dir.filePath("fru")));

    // Wrong usage has its own exit code, 2, apart from the 1 of a refused or unreadable file.
    run = runFru(dir.path(), {"a.txt", "b.txt"}, "C.UTF-8", QString());
    QCOMPARE(run.exitCode, 2);
    // Just the first line is compared, so further text after it is no failure; value(0) gives an
    // empty string rather than going out of range when there is no output.
    QCOMPARE(run.err.value(0), QString("tessel-fru: one VPD.TXT at a time"));
}

// The reference send.bat as the station runs it; what tessel-fru says, on
// failure or as a warning, also stays beside its copy of VPD.TXT, since
// nobody sees its output.
void TestFru::sendBatReportsFailures() {
    QTemporaryDir dir;
    QVERIFY(QFile::copy(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
                            "/packaging/hand-off/posix/send.bat",
                        dir.filePath("send.bat")));
    // Runs send.bat through sh in the test's folder and returns its exit code and standard error.
    // The program to call is a parameter, so one script can be tried with the real tessel-fru and
    // with a name that does not exist.
    const auto sendBat = [&](const QString &fru) {
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TESSEL_FRU", fru);
        env.insert("LC_ALL", "C.UTF-8");
        shell.setProcessEnvironment(env);
        shell.setWorkingDirectory(dir.path());
        env.insert("TESSEL_VPD", dir.filePath("VPD.TXT")); // the copy the station names
        shell.start("/bin/sh", {"send.bat"});
        shell.waitForFinished(30000);
        return std::pair(shell.exitCode(), QString::fromUtf8(shell.readAllStandardError()));
    };
    const auto errorFiles = [&] {
        return QDir(dir.filePath("handed-off")).entryList({"*.errors"}, QDir::Files);
    };

    QVERIFY(writeFile(dir.filePath("VPD.TXT"), crlfBytes(vpdLines({mainboard("")}))));
    const auto [refusedCode, refused] = sendBat(qEnvironmentVariable("TESSEL_FRU"));
    QCOMPARE(refusedCode, 1);
    const QString refusal = "handed-off/VPD-*.TXT:5: board.serial_number: empty: the image file "
                            "is named after the board serial\ntessel-fru: no image written\n";
    QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                    refusal, QRegularExpression::UnanchoredWildcardConversion))
                 .match(refused)
                 .hasMatch(),
             qPrintable(refused));
    QCOMPARE(errorFiles().size(), 1);
    // The file beside the copy holds the same text as standard error, complete and unchanged.
    QCOMPARE(readFile(dir.filePath("handed-off/" + errorFiles().first())), refused.toUtf8());
    QVERIFY(QDir(dir.filePath("fru")).isEmpty());

    const auto [missingCode, missing] = sendBat("tessel-fru-not-installed");
    // 127 is the shell's usual exit status for a command that is not found.
    QCOMPARE(missingCode, 127);
    QCOMPARE(missing, QString("send.bat: tessel-fru-not-installed not found: install tessel-fru "
                              "or set TESSEL_FRU to its path\n"));
    // The files of the first run are still there: a second run adds its own .errors and its own
    // copy instead of replacing them.
    QCOMPARE(errorFiles().size(), 2);
    QCOMPARE(QDir(dir.filePath("handed-off")).entryList({"*.TXT"}, QDir::Files).size(), 2);

    // A warning does not fail the hand-off, and stays beside its copy too.
    const QStringList before = errorFiles();
    QVERIFY(writeFile(
        dir.filePath("VPD.TXT"),
        crlfBytes(vpdLines({mainboard("1MB0001").with("board.mfg_date", "2030/01/01-00:00")}))));
    const auto [warnedCode, warned] = sendBat(qEnvironmentVariable("TESSEL_FRU"));
    QCOMPARE(warnedCode, 0);
    // Unlike a refusal, a warning does not appear on standard error; the .errors file is the one
    // place where it is looked for.
    QCOMPARE(warned, QString());
    QVERIFY(QFile::exists(dir.filePath("fru/1MB0001.bin")));
    // The names cannot be foretold, so the new file is found by taking away those that were there
    // before the run.
    QStringList added = errorFiles();
    for (const QString &name : before)
        added.removeOne(name);
    QCOMPARE(added.size(), 1);
    QVERIFY2(readFile(dir.filePath("handed-off/" + added.first()))
                 .contains(":2: board.mfg_date: warning: 2030/01/01-00:00 is past"),
             qPrintable(added.first()));
}

// The station scans an assembly of two mainboards and two backplanes and
// starts the reference send.bat, which finds tessel-fru through TESSEL_FRU.
void TestFru::imagesOfARealScan() {
    QTemporaryDir dataDir;
    ApserverProcess server(createSqliteDatabase(dataDir.filePath("plant.db"), scanFixtureSql()));
    QVERIFY(server.start());
    QTemporaryDir work;
    const QString startDir = QDir::currentPath();
    // The station reads send.bat from its current folder and writes VPD.TXT there, so the test
    // changes into a folder of its own.
    QVERIFY(QDir::setCurrent(work.path()));
    // Runs on every way out, a failed check included. It is declared after work, so the process
    // has left the folder before that is deleted.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(startDir); });
    QVERIFY(QFile::copy(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
                            "/packaging/hand-off/posix/send.bat",
                        "send.bat"));
    // Has an answer ready should a message box appear. The check after the scan that none was
    // answered then makes such a box a failure.
    queueMessageBoxAnswer(QMessageBox::Ok);

    StationSettings::Address = "127.0.0.1";
    StationSettings::Port = server.port();
    auto form = std::make_unique<TForm1>();
    form->show();
    QApplication::setActiveWindow(form.get());
    // The boxes are filled by click and keys, as an operator would, before Button1 is pressed; the
    // serial is typed after that.
    for (auto [field, text] :
         {std::pair(form->edtMBNAME, "MB-X1"), std::pair(form->edtBPNAME, "BP Y2"),
          std::pair(form->edtBPTYPE, "2U")}) {
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClicks(field, text);
    }
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QTest::keyClicks(form->Edit1, "Q123B0001");
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);

    // The file can be read at once, since the scan is finished when keyClick returns. The hand-off
    // is not: send.bat runs on its own, and its results are waited for below.
    const QByteArray vpd = readFile("VPD.TXT");
    const TestBlocks blocks = blocksOf(QString::fromLocal8Bit(vpd), "Rack Mount Chassis");
    QCOMPARE(boardSerials(blocks), (QStringList{"1MB0201", "1MB0301", "2BP0202", "2BP0302"}));
    QTRY_COMPARE_WITH_TIMEOUT(QDir("fru").entryList(QDir::Files).size(), 4, 20000);
    // The hand-off kept its copy and left no errors beside it.
    QTRY_COMPARE(QDir("handed-off").entryList(QDir::Files).size(), 1);
    const QString copy = QDir("handed-off").entryList(QDir::Files).first();
    // The copy is compared byte for byte, so the hand-off has kept the file as the station wrote
    // it.
    QCOMPARE(readFile("handed-off/" + copy), vpd);
    checkImages(work.path(), blocks);
}

void TestFru::queuedScansHandOffTheirOwnFiles_data() {
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Serials scanned while the server is held up wait behind the first scan and
// then run within milliseconds of each other, each replacing VPD.TXT while
// the send.bat of the one before may not have read it yet. Every hand-off
// still keeps its own scan's file, and the images are those of each scan
// alone. The eight serials name different boards, so no image is written
// twice.
void TestFru::queuedScansHandOffTheirOwnFiles() {
    QFETCH(QString, dialect);
    const QStringList serials{"1MB0001",  "2BP0009",  "1MB0100",  "Q123B0001",
                              "QCYC0001", "QSELF001", "QNEST001", "1DUAL001"};
    QTemporaryDir dataDir;
    QString dbSpec;
    if (dialect == "sqlite") {
        dbSpec = createSqliteDatabase(dataDir.filePath("plant.db"), scanFixtureSql());
    } else {
        TESSEL_REQUIRE_POSTGRES();
        dbSpec = createPostgresDatabase(scanFixtureSql());
    }
    ApserverProcess server(dbSpec);
    QVERIFY(server.start());
    const QString startDir = QDir::currentPath();
    // The server may still be stopped when a check fails, and a stopped process does not act on a
    // request to end. The guard is declared after server and so wakes it before server is
    // destroyed.
    const auto restore = qScopeGuard([&] {
        ::kill(pid_t(server.processId()), SIGCONT);
        QDir::setCurrent(startDir);
    });

    // Each serial scanned alone, its VPD.TXT handed to tessel-fru at once.
    QTemporaryDir alone;
    QVERIFY(QDir::setCurrent(alone.path()));
    pointStationAt(server.port());
    auto form = showStation();
    startShift(*form, {"MB-X1", "BP Y2", "2U"});
    QByteArrayList expectedCopies;
    QMap<QString, QByteArray> expectedImages;
    for (const QString &serial : serials) {
        QTest::keyClicks(form->Edit1, serial);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        expectedCopies << readFile("VPD.TXT");
        // A folder for each serial, so that the images collected are those of this one scan.
        const QString out = alone.filePath("fru-" + serial);
        QCOMPARE(runFru(alone.path(), {"--out", out, "VPD.TXT"}, "C.UTF-8", QString()).exitCode, 0);
        for (const QString &image : QDir(out).entryList(QDir::Files))
            expectedImages.insert(image, readFile(out + "/" + image));
    }
    // The map holds a name once, so two scans that wrote the same image would leave fewer entries
    // than 11. Q123B0001 alone gives four of them.
    QCOMPARE(expectedImages.size(), 11);
    // The names of the copies do not tell which scan they belong to, so both sides are sorted and
    // compared by content.
    std::sort(expectedCopies.begin(), expectedCopies.end());

    // The same serials typed while the server is stopped, then let go.
    QTemporaryDir queued;
    // The same form goes on in a new folder: its files are found through the current folder, and
    // nothing from the first round lies there.
    QVERIFY(QDir::setCurrent(queued.path()));
    QVERIFY(QFile::copy(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
                            "/packaging/hand-off/posix/send.bat",
                        "send.bat"));
    // n lines of text hold n - 1 line breaks, hence the added 1. Eight more lines are waited for
    // below, one for each serial.
    const int logLines = form->Memo1->toPlainText().count('\n') + 1;
    QCOMPARE(::kill(pid_t(server.processId()), SIGSTOP), 0);
    for (const QString &serial : serials) {
        // The carriage return at the end stands for the Enter key, so one loop covers the serial
        // and its Return.
        for (QChar c : serial + '\r') {
            // For capital letters and digits Qt's key codes equal the character codes, for
            // instance 51h for Q.
            const int key = c == u'\r' ? int(Qt::Key_Return) : int(c.toUpper().unicode());
            // Posted and not sent: keyClick would deliver each key at once, and the first Return
            // would block before the other serials were typed. Posted events wait in their order
            // until the event loop runs, and Qt deletes them after delivery.
            QCoreApplication::postEvent(form->Edit1,
                                        new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, c));
            QCoreApplication::postEvent(form->Edit1,
                                        new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, c));
        }
    }
    // The first scan blocks this thread until the server answers.
    std::thread([pid = pid_t(server.processId())] {
        // The wait lets the first scan reach the stopped server. The pid was copied into the
        // thread, so it does not touch the server object.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(pid, SIGCONT);
    }).detach();
    // Runs the event loop, and with it the posted keys. The condition is looked at again once the
    // blocked scan has returned.
    QTRY_COMPARE_WITH_TIMEOUT(form->Memo1->toPlainText().count('\n') + 1, logLines + 8, 30000);
    QVERIFY(form->Memo1->toPlainText().endsWith("S/N(1DUAL001) 已完成"));

    const auto copies = [] {
        QByteArrayList contents;
        for (const QString &name : QDir("handed-off").entryList({"*.TXT"}, QDir::Files))
            contents << readFile("handed-off/" + name);
        std::sort(contents.begin(), contents.end());
        return contents;
    };
    QTRY_COMPARE_WITH_TIMEOUT(copies(), expectedCopies, 30000);
    // The keys of a QMap come sorted, as does the list of file names, so the two can be compared
    // directly.
    QTRY_COMPARE_WITH_TIMEOUT(QDir("fru").entryList(QDir::Files),
                              QStringList(expectedImages.keys()), 30000);
    for (auto it = expectedImages.cbegin(); it != expectedImages.cend(); ++it)
        QVERIFY2(readFile("fru/" + it.key()) == it.value(), qPrintable(it.key()));
    // Each run's .errors goes when its tessel-fru has succeeded, and the
    // station's copy when its send.bat has ended.
    QTRY_COMPARE_WITH_TIMEOUT(QDir("handed-off").entryList({"*.errors"}, QDir::Files),
                              QStringList(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(QDir("sending").entryList(QDir::Files), QStringList(), 30000);
}

// A send.bat that asks the operator waits for the answer on its standard
// input, the station's own, while its scan's copy is there by name; the copy
// goes when send.bat has ended.
void TestFru::sendBatAsksTheOperator() {
    QTemporaryDir dataDir;
    ApserverProcess server(createSqliteDatabase(dataDir.filePath("plant.db"), scanFixtureSql()));
    QVERIFY(server.start());
    QTemporaryDir work;
    const QString startDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    // The station's standard input: a pipe this test writes the answer to.
    int operatorPipe[2];
    QCOMPARE(::pipe(operatorPipe), 0);
    // Keeps the real standard input so that the guard can put it back; otherwise later code in
    // this process would go on reading from the pipe.
    const int savedInput = ::dup(STDIN_FILENO);
    QVERIFY(::dup2(operatorPipe[0], STDIN_FILENO) == STDIN_FILENO);
    ::close(operatorPipe[0]);
    // The write end stays open until here. Were it closed earlier, read in send.bat would meet the
    // end of input and go on without an answer.
    const auto restore = qScopeGuard([&] {
        ::dup2(savedInput, STDIN_FILENO);
        ::close(savedInput);
        ::close(operatorPipe[1]);
        QDir::setCurrent(startDir);
    });
    // The path is written to a temporary name and then renamed, so named is complete as soon as it
    // exists and the test cannot read half a path.
    QVERIFY(writeFile("send.bat", "printf %s \"$TESSEL_VPD\" >named.tmp && mv named.tmp named\n"
                                  "read answer\n"
                                  "printf '%s\\n' \"$answer\" >answered\n"));

    pointStationAt(server.port());
    auto form = showStation();
    startShift(*form, {"MB-X1", "BP Y2", "2U"});
    QTest::keyClicks(form->Edit1, "Q123B0001");
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists("named"), 20000);
    const QString copy = QString::fromLocal8Bit(readFile("named"));
    QCOMPARE(QFileInfo(copy).dir().absolutePath(), QDir("sending").absolutePath());
    QCOMPARE(readFile(copy), readFile("VPD.TXT"));
    // Half a second for a send.bat that does not wait to give itself away by writing answered.
    QTest::qWait(500);
    QVERIFY2(!QFile::exists("answered"), readFile("answered").constData());

    // The 11 bytes include the line break, without which read would go on waiting.
    QCOMPARE(::write(operatorPipe[1], "operator 7\n", 11), 11);
    QTRY_COMPARE_WITH_TIMEOUT(readFile("answered"), QByteArray("operator 7\n"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(copy), 20000);
}

QTEST_MAIN(TestFru)
#include "test_fru.moc"
