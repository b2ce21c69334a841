/*
 * Formats an error that ended start-up and writes it to standard error before showing the box,
 * which blocks until answered.
 */
#include "station/last_chance_report.h"

#include "error/error.h"
#include "station/message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

QString lastChanceReportText(const QString &typeName, const QString &module, quintptr address,
                             const QString &message) {
    // Only the low 32 bits are kept, which holds the width at eight digits: 0x1a2b3c becomes
    // 001A2B3C.
    const QString location =
        QStringLiteral("%1").arg(quint32(address), 8, 16, QLatin1Char('0')).toUpper();
    QString text = message;
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    // One arg() call fills all four places in a single pass, so a "%1" inside the message stays as
    // it is.
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4\n")
        .arg(typeName, module, location, text);
}

void showLastChanceReport(const Error &error) {
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString text =
        lastChanceReportText(error.typeName(), module, error.address(), error.message());
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    showMessageBox({QStringLiteral("Application Error"), text, QMessageBox::Critical,
                    QMessageBox::Ok, QMessageBox::Ok});
}
