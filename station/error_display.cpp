/*
 * Shows an error message as a critical box whose only button is OK.
 */
#include "station/error_display.h"

#include "station/application_title.h"
#include "station/message_box.h"

QString withDisplayPeriod(const QString &message) {
    // back() needs a non-empty string, so the empty check comes first.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void showErrorDisplay(const QString &message) {
    showMessageBox({applicationTitle(), withDisplayPeriod(message), QMessageBox::Critical,
                    QMessageBox::Ok, QMessageBox::Ok});
}
