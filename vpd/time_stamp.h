#pragma once
// The time stamp of the operator log lines: the local date in the regional
// short date format, then (unless the time is exactly 00:00:00) a blank and
// the long time, built from the locale's hour style and AM/PM position rather
// than its own long time pattern.

#include <QDateTime>
#include <QLocale>
#include <QString>

struct RegionalFormats {
    QLocale locale;          // month and day names of the date
    QString shortDate;       // a QDateTime pattern
    QString timeSeparator;   // between hours, minutes and seconds
    bool twelveHour = false; // hours 1 to 12 with an AM/PM text
    bool hourLeadingZero = false;
    bool amPmBeforeHour = false; // else after the seconds
    QString amText;
    QString pmText;
};

// The formats a locale gives; where it gives none: short date "M/d/yy",
// separators "/" and ":", AM/PM texts "am" and "pm". The C locale gives no
// short date of its own (Qt's "d MMM yyyy" is a placeholder), so it takes
// "M/d/yy".
RegionalFormats regionalFormatsOf(const QLocale &locale);

QString timeStampText(const QDateTime &dateTime, const RegionalFormats &formats);
QString timeStampText(const QDateTime &dateTime, const QLocale &locale);

// The station's formats: read from the system locale at first use and again
// by reloadRegionalFormats(), which the window calls when the system announces
// a change of the regional settings (QEvent::LocaleChange).
void reloadRegionalFormats();
QString stationTimeStampText(const QDateTime &dateTime);
