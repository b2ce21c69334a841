#pragma once
// Every box the station shows goes through showMessageBox(). Tests queue
// answers so that no box appears and read back what would have been shown.

#include <QList>
#include <QMessageBox>
#include <QString>

struct MessageBoxRequest {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // The answer of Esc and of the close box; also the button holding the focus.
    QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
};

// Shows the box modal for the whole application, centred on the screen, with
// no default button, and returns the button that closed it.
QMessageBox::StandardButton showMessageBox(const MessageBoxRequest &request);

// Test seam: while answers are queued, showMessageBox() shows nothing, records
// the request and returns the next answer.
void queueMessageBoxAnswer(QMessageBox::StandardButton answer);
QList<MessageBoxRequest> takeAnsweredMessageBoxes();
