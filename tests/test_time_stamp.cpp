// The time stamp of the log lines for several locales.

#include "vpd/time_stamp.h"

#include <QTest>

// Checks the text that timeStampText gives for one fixed day, 7 March 2026, at several times of
// day and in several locales. Qt Test runs text() once for each row that text_data() adds, passing
// the locale name, the moment and the exact text expected. A last test skips the formatting and
// looks at the RegionalFormats read for zh_TW, so that a wrong day period can be told from a wrong
// layout.
class TestTimeStamp : public QObject {
    Q_OBJECT
  private slots:
    void text_data();
    void text();
    void zhTwReadsDayPeriodAsAmPmBeforeTheHour();
};

void TestTimeStamp::text_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("dateTime");
    QTest::addColumn<QString>("expected");

    const QDate day(2026, 3, 7);
    // Milliseconds default to 0, so a row names them only when they matter.
    auto at = [&](int h, int m, int s, int ms = 0) { return QDateTime(day, QTime(h, m, s, ms)); };

    // clang-format off
    QTest::newRow("en_US morning") << "en_US" << at(9, 5, 3) << "3/7/26 9:05:03 AM";
    QTest::newRow("en_US evening") << "en_US" << at(21, 5, 3) << "3/7/26 9:05:03 PM";
    QTest::newRow("en_US noon") << "en_US" << at(12, 0, 0) << "3/7/26 12:00:00 PM";
    // On a 12-hour clock hour 0 is written as 12: 0:30:00 gives 12:30:00 AM.
    QTest::newRow("en_US after midnight") << "en_US" << at(0, 30, 0) << "3/7/26 12:30:00 AM";
    QTest::newRow("en_US one second after midnight")
        << "en_US" << at(0, 0, 1) << "3/7/26 12:00:01 AM";
    // Exactly 0:00:00 drops the time along with its separator; one second later, as in the row
    // above, it is back.
    QTest::newRow("en_US midnight: date only") << "en_US" << at(0, 0, 0) << "3/7/26";
    QTest::newRow("milliseconds do not count") << "en_US" << at(0, 0, 0, 999) << "3/7/26";

    QTest::newRow("zh_TW morning")
        << "zh_TW" << at(9, 5, 3) << QStringLiteral("2026/3/7 上午 9:05:03");
    QTest::newRow("zh_TW afternoon")
        << "zh_TW" << at(13, 0, 0) << QStringLiteral("2026/3/7 下午 1:00:00");
    QTest::newRow("zh_TW midnight") << "zh_TW" << at(0, 0, 0) << QStringLiteral("2026/3/7");

    // No regional short date of its own: "m/d/yy"; a 24-hour clock with
    // leading zero.
    QTest::newRow("C morning") << "C" << at(9, 5, 3) << "3/7/26 09:05:03";
    QTest::newRow("C evening") << "C" << at(21, 5, 3) << "3/7/26 21:05:03";
    QTest::newRow("C midnight") << "C" << at(0, 0, 0) << "3/7/26";

    QTest::newRow("ko_KR: AM/PM before the hour")
        << "ko_KR" << at(14, 5, 3) << QStringLiteral("26. 3. 7. 오후 2:05:03");
    // Year first, month and day padded to two digits, yet the hour 9 stays unpadded.
    QTest::newRow("ja_JP: the short pattern's separator")
        << "ja_JP" << at(9, 5, 3) << "2026/03/07 9:05:03";
    QTest::newRow("de_DE") << "de_DE" << at(9, 5, 3) << "07.03.26 09:05:03";
    QTest::newRow("en_GB: 24-hour clock despite am/pm texts")
        << "en_GB" << at(21, 5, 3) << "07/03/2026 21:05:03";
    // clang-format on
}

void TestTimeStamp::text() {
    // Each name and type here must match a column declared in text_data().
    QFETCH(QString, locale);
    QFETCH(QDateTime, dateTime);
    QFETCH(QString, expected);
    QCOMPARE(timeStampText(dateTime, QLocale(locale)), expected);
}

void TestTimeStamp::zhTwReadsDayPeriodAsAmPmBeforeTheHour() {
    const RegionalFormats f = regionalFormatsOf(QLocale(QStringLiteral("zh_TW")));
    QVERIFY(f.twelveHour);
    QVERIFY(f.amPmBeforeHour);
    QVERIFY(!f.hourLeadingZero);
    QCOMPARE(f.timeSeparator, QStringLiteral(":"));
    QCOMPARE(f.amText, QStringLiteral("上午"));
    QCOMPARE(f.pmText, QStringLiteral("下午"));
}

QTEST_GUILESS_MAIN(TestTimeStamp)
#include "test_time_stamp.moc"
