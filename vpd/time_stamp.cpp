/*
 * Builds the text of a time stamp from a date pattern and a few properties of the locale's time
 * pattern. regionalFormatsOf() works those properties out through readTimePattern() and stores
 * them in a RegionalFormats, so timeStampText() never parses a time pattern itself. QLocale
 * formats the date, while longTimeText() puts the time together by hand. The station's own set is
 * cached: the first stamp fills it, and later stamps reuse it until reloadRegionalFormats()
 * replaces it.
 */
#include "vpd/time_stamp.h"

#include <optional>

namespace {

const QString fallbackShortDate = QStringLiteral("M/d/yy");
const QString fallbackTimeSeparator = QStringLiteral(":");

bool isAmPmLetter(QChar c) {
    // Qt's "AP"/"ap"/"A"/"a", and the CLDR day period "B" that Qt 6.4 leaves
    // unformatted (zh_TW "Bh:mm"): both are the AM/PM text.
    return c == u'A' || c == u'a' || c == u'B';
}

// Reads hour style, separator and AM/PM position from a time pattern. The
// short pattern is the one with the plain separator (ja_JP's long pattern
// is "H時mm分ss秒").
void readTimePattern(const QString &pattern, RegionalFormats &formats) {
    // Positions of the first hour letter and first AM/PM letter, -1 while unseen. "h:mm AP" gives
    // 0 and 5, so the AM/PM text follows the time; "Bh:mm" gives 1 and 0, so it comes first.
    qsizetype hourAt = -1;
    qsizetype amPmAt = -1;
    bool quoted = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'\'') {
            quoted = !quoted;
            continue;
        }
        // Quoted letters are literal text: the h in a quoted 'Uhr' is no hour field.
        if (quoted)
            continue;
        if ((c == u'h' || c == u'H') && hourAt < 0) {
            hourAt = i;
            qsizetype end = i;
            while (end < pattern.size() && pattern.at(end) == c)
                ++end;
            formats.hourLeadingZero = end - i >= 2;
            qsizetype sepEnd = end;
            while (sepEnd < pattern.size() && !pattern.at(sepEnd).isLetter() &&
                   pattern.at(sepEnd) != u'\'')
                ++sepEnd;
            // With a letter or a quote right after the hour there is no separator to take, and the
            // one already in formats stays.
            if (sepEnd > end)
                formats.timeSeparator = pattern.mid(end, sepEnd - end);
            // The loop's own increment then moves on to the first character after the hour
            // letters.
            i = end - 1;
        } else if (isAmPmLetter(c) && amPmAt < 0) {
            amPmAt = i;
        }
    }
    formats.twelveHour = amPmAt >= 0;
    formats.amPmBeforeHour = amPmAt >= 0 && hourAt >= 0 && amPmAt < hourAt;
}

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

QString longTimeText(const QTime &time, const RegionalFormats &f) {
    int hour = time.hour();
    QString amPm;
    if (f.twelveHour) {
        amPm = hour < 12 ? f.amText : f.pmText;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        hour = hour % 12 == 0 ? 12 : hour % 12;
    }
    const QString text = (f.hourLeadingZero ? twoDigits(hour) : QString::number(hour)) +
                         f.timeSeparator + twoDigits(time.minute()) + f.timeSeparator +
                         twoDigits(time.second());
    if (!f.twelveHour)
        return text;
    return f.amPmBeforeHour ? amPm + QLatin1Char(' ') + text : text + QLatin1Char(' ') + amPm;
}

// Empty until reloadRegionalFormats() fills it; stationTimeStampText() checks for that before it
// dereferences the optional.
std::optional<RegionalFormats> &stationFormats() {
    static std::optional<RegionalFormats> formats;
    return formats;
}

} // namespace

RegionalFormats regionalFormatsOf(const QLocale &locale) {
    RegionalFormats f;
    f.locale = locale;
    f.shortDate =
        locale.language() == QLocale::C ? QString() : locale.dateFormat(QLocale::ShortFormat);
    if (f.shortDate.isEmpty())
        f.shortDate = fallbackShortDate;
    // Has to be set before readTimePattern(), which overwrites it only when the pattern shows a
    // separator.
    f.timeSeparator = fallbackTimeSeparator;
    QString timePattern = locale.timeFormat(QLocale::ShortFormat);
    if (timePattern.isEmpty())
        timePattern = locale.timeFormat(QLocale::LongFormat);
    readTimePattern(timePattern, f);
    f.amText = locale.amText();
    f.pmText = locale.pmText();
    if (f.amText.isEmpty())
        f.amText = QStringLiteral("am");
    if (f.pmText.isEmpty())
        f.pmText = QStringLiteral("pm");
    return f;
}

QString timeStampText(const QDateTime &dateTime, const RegionalFormats &formats) {
    QString text = formats.locale.toString(dateTime.date(), formats.shortDate);
    const QTime time = dateTime.time();
    // Milliseconds do not count: half a second past midnight still gives the date alone.
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0)
        text += QLatin1Char(' ') + longTimeText(time, formats);
    return text;
}

QString timeStampText(const QDateTime &dateTime, const QLocale &locale) {
    return timeStampText(dateTime, regionalFormatsOf(locale));
}

void reloadRegionalFormats() {
    // The default locale is the system's unless the application chose another.
    stationFormats() = regionalFormatsOf(QLocale());
}

QString stationTimeStampText(const QDateTime &dateTime) {
    if (!stationFormats())
        reloadRegionalFormats();
    return timeStampText(dateTime, *stationFormats());
}
