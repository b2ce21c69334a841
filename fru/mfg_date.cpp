/*
 * Converts a field's date text into the minutes since 1996 that the board info area stores in
 * three bytes. The text passes a shape check, a calendar check and a range check in turn. Each way
 * out returns exactly three bytes, zeros when there is no usable date, so the fields that
 * boardArea appends afterwards keep their place; whether the file is refused depends on what was
 * added to problems.
 */
#include "fru/mfg_date.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

// The largest value three bytes hold, 16,777,215 minutes.
constexpr qint64 LastMinute = 0xFFFFFF;

// The date as written, with no time zone: VPD.TXT carries the database's
// wall clock, and the image keeps that clock unconverted.
const QDateTime Epoch(QDate(1996, 1, 1), QTime(0, 0), Qt::UTC);

QString dateText(const QDateTime &time) {
    return time.toString(QStringLiteral("yyyy/MM/dd-HH:mm"));
}

} // namespace

QByteArray mfgDateBytes(const VpdField &field, const EncodeOptions &options, Problems &problems,
                        Problems &warnings) {
    const QByteArray unspecified(3, '\0');
    // A missing date is allowed and is not reported.
    if (field.value.isEmpty())
        return unspecified;
    static const QRegularExpression format(
        QStringLiteral("^(\\d{4})/(\\d{2})/(\\d{2})-(\\d{2}):(\\d{2})$"));
    const QRegularExpressionMatch match = format.match(field.value);
    const QDate date =
        match.hasMatch()
            ? QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt())
            : QDate();
    const QTime time =
        match.hasMatch() ? QTime(match.captured(4).toInt(), match.captured(5).toInt()) : QTime();
    // The pattern checks only the digits' layout; "2024/02/30-10:00" passes it and is caught here
    // by QDate, as hour 24 is by QTime.
    if (!date.isValid() || !time.isValid()) {
        problems << Problem{
            field.line, field.key,
            QStringLiteral("\"%1\" is not a date of the form YYYY/MM/DD-HH:MI").arg(field.value)};
        return unspecified;
    }
    const qint64 minutes = Epoch.secsTo(QDateTime(date, time, Qt::UTC)) / 60;
    // The epoch minute itself is refused too, since its count of 0 would read as "unspecified".
    if (minutes <= 0) {
        problems << Problem{field.line, field.key,
                            QStringLiteral("%1 is not after %2, where the FRU's minute counter "
                                           "starts (0 means \"unspecified\")")
                                .arg(field.value, dateText(Epoch))};
        return unspecified;
    }
    if (minutes > LastMinute) {
        const QString pastTheEnd = QStringLiteral("%1 is past %2, the last minute the FRU's "
                                                  "3-byte minute counter holds")
                                       .arg(field.value, dateText(Epoch.addSecs(LastMinute * 60)));
        if (options.refuseLateDates)
            problems << Problem{field.line, field.key, pastTheEnd};
        else
            warnings << Problem{field.line, field.key,
                                pastTheEnd + QStringLiteral(": written as 0, \"unspecified\"")};
        return unspecified;
    }
    QByteArray bytes;
    // Least significant byte first: 1996/01/02-00:00 is 1440 minutes, 0x0005A0, stored as A0 05
    // 00.
    for (int i = 0; i < 3; ++i)
        bytes += char((minutes >> (8 * i)) & 0xFF);
    return bytes;
}
