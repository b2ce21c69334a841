#include "station/message_box.h"

#include <QAbstractButton>
#include <QQueue>

namespace {
QQueue<QMessageBox::StandardButton> queuedAnswers;
QList<MessageBoxRequest> answeredRequests;
} // namespace

QMessageBox::StandardButton showMessageBox(const MessageBoxRequest &request) {
    if (!queuedAnswers.isEmpty()) {
        answeredRequests.append(request);
        return queuedAnswers.dequeue();
    }

    // No parent: the box is centred on the screen and blocks every window.
    QMessageBox box(request.icon, request.caption, request.text, request.buttons);
    if (request.escapeButton != QMessageBox::NoButton) {
        box.setEscapeButton(request.escapeButton);
        if (QAbstractButton *focused = box.button(request.escapeButton))
            focused->setFocus();
    }
    return QMessageBox::StandardButton(box.exec());
}

void queueMessageBoxAnswer(QMessageBox::StandardButton answer) {
    queuedAnswers.enqueue(answer);
}

QList<MessageBoxRequest> takeAnsweredMessageBoxes() {
    return std::exchange(answeredRequests, {});
}
