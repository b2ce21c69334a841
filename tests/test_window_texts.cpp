// The text rules of the error displays: the period rule, the application
// title, and the last-chance report.

#include "error/error.h"
#include "station/application_title.h"
#include "station/error_display.h"
#include "station/last_chance_report.h"

#include <QtTest>

// Checks the texts the error displays are built from, plus the address an error carries. Three
// tests are table driven: Qt Test runs the matching _data slot first, then calls the test once per
// row, which fetches its columns by name and compares the function's output with the exact text
// expected. The last test has no table and compares addresses taken from caught errors with each
// other.
class TestWindowTexts : public QObject {
    Q_OBJECT
  private slots:
    void displayPeriod_data();
    void displayPeriod();
    void applicationTitle_data();
    void applicationTitle();
    void lastChanceReport_data();
    void lastChanceReport();
    void errorKeepsWhereItWasRaised();
};

void TestWindowTexts::displayPeriod_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("letter")                  << "Disk full" << "Disk full.";
    QTest::newRow("digit")                   << "I/O error 32" << "I/O error 32.";
    QTest::newRow("chinese")                 << QStringLiteral("請輸入主板名稱") << QStringLiteral("請輸入主板名稱.");
    // The rule compares character codes, not kinds of character: '/' is 0x2F, one above '.' at
    // 0x2E, and gets a period, while '-' at 0x2D, the quote and the blank lie below it and get
    // none.
    QTest::newRow("slash sorts after '.'")   << "a/" << "a/.";
    QTest::newRow("period")                  << "Field not found." << "Field not found.";
    QTest::newRow("exclamation")             << "Refused!" << "Refused!";
    QTest::newRow("parenthesis")             << "socket error (111)" << "socket error (111)";
    QTest::newRow("quote")                   << "on API 'connect'" << "on API 'connect'";
    QTest::newRow("blank")                   << "Disk full " << "Disk full ";
    QTest::newRow("hyphen sorts before '.'") << "a-" << "a-";
    // There is no last character to look at here, and the text must stay empty rather than become
    // a lone period.
    QTest::newRow("empty")                   << "" << "";
    // clang-format on
}

void TestWindowTexts::displayPeriod() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(withDisplayPeriod(message), shown);
}

void TestWindowTexts::applicationTitle_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("title");
    // clang-format off
    QTest::newRow("windows upper case")   << "C:/Plant/TESSEL.EXE" << "Tessel";
    QTest::newRow("windows lower case")   << "C:/Plant/tessel.exe" << "tessel";
    QTest::newRow("posix")                << "/usr/local/bin/tessel" << "tessel";
    QTest::newRow("mixed case")           << "/opt/TeSSeL" << "Tessel";
    QTest::newRow("cut at the first dot") << "/opt/My.App.exe" << "My";
    // The first character is kept as written and the rest is lowered, so a small 's' is not
    // raised.
    QTest::newRow("first stays lower")    << "/opt/sTATION.bin" << "station";
    QTest::newRow("dot first")            << "/opt/.hidden" << "";
    // clang-format on
}

void TestWindowTexts::applicationTitle() {
    QFETCH(QString, executable);
    QFETCH(QString, title);
    // The leading :: is needed because the slot of the same name hides the free function inside
    // this class.
    QCOMPARE(::applicationTitle(executable), title);
}

void TestWindowTexts::lastChanceReport_data() {
    QTest::addColumn<QString>("typeName");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("report");
    // clang-format off
    QTest::newRow("socket")
        << "ESocketError" << quint64(0x40a1b2)
        << "Windows socket error: Connection refused (111), on API 'connect'"
        << "Exception ESocketError in module tessel at 0040A1B2.\n"
           "Windows socket error: Connection refused (111), on API 'connect'.\n";
    QTest::newRow("ends in a period")
        << "EDatabaseError" << quint64(0xdeadbeef) << "Bad row."
        << "Exception EDatabaseError in module tessel at DEADBEEF.\nBad row.\n";
    // Unlike the display rule, the report leaves out its period only after a period, so '!' is
    // followed by one.
    QTest::newRow("exclamation gets a period")
        << "ESocketError" << quint64(1) << "Gone!"
        << "Exception ESocketError in module tessel at 00000001.\nGone!.\n";
    // 0x7f12345678ab loses its upper part 0x7f12 and prints as the eight digits 345678AB.
    QTest::newRow("only the low 32 bits")
        << "ESocketError" << quint64(0x7f12345678ab) << "x"
        << "Exception ESocketError in module tessel at 345678AB.\nx.\n";
    // A message may hold place markers of its own; filling the report in must not replace them.
    QTest::newRow("percent signs stay")
        << "EDatabaseError" << quint64(0) << "near \"%1\": syntax error"
        << "Exception EDatabaseError in module tessel at 00000000.\nnear \"%1\": syntax error.\n";
    // clang-format on
}

void TestWindowTexts::lastChanceReport() {
    QFETCH(QString, typeName);
    QFETCH(quint64, address);
    QFETCH(QString, message);
    QFETCH(QString, report);
    QCOMPARE(lastChanceReportText(typeName, QStringLiteral("tessel"), quintptr(address), message),
             report);
}

namespace {

// Two raise sites in one function, as a link's operation has.
Q_NEVER_INLINE quintptr raisedAt(bool second) {
    try {
        if (second)
            throw Error(QStringLiteral("EDatabaseError"), QStringLiteral("second"));
        throw Error(QStringLiteral("ESocketError"), QStringLiteral("first"));
    } catch (const Error &e) {
        return e.address();
    }
}

} // namespace

// The report's address tells the raise sites apart: an address taken in an
// inlined constructor would be the raising function's caller, the same for
// both.
void TestWindowTexts::errorKeepsWhereItWasRaised() {
    const quintptr first = raisedAt(false);
    QVERIFY(first != 0);
    // The same site must give the same address again, or the difference checked next would prove
    // nothing.
    QCOMPARE(raisedAt(false), first);
    QVERIFY(raisedAt(true) != first);
}

QTEST_GUILESS_MAIN(TestWindowTexts)
#include "test_window_texts.moc"
