/*
 * Builds the operator log lines through one shared helper, so they differ only in their outcome
 * text.
 */
#include "vpd/log_lines.h"

#include "vpd/time_stamp.h"

#include <QDateTime>

namespace {
QString scanLine(const QString &scanText, const QString &outcome) {
    // Joined with + rather than arg(), so a "%1" in the scan text stays literal.
    return stationTimeStampText(QDateTime::currentDateTime()) + QStringLiteral(" : S/N(") +
           scanText + QStringLiteral(") ") + outcome;
}
} // namespace

QString notFoundLine(const QString &scanText) {
    return scanLine(scanText, QStringLiteral("搜尋不到資料"));
}

QString completionLine(const QString &scanText) {
    return scanLine(scanText, QStringLiteral("已完成"));
}
