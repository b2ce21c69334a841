#include "station/message_box.h"

#include <QAbstractButton>
#include <QQueue>
#include <QScreen>

namespace {

// Centred on the screen rather than over the active window. The size is
// final only after QMessageBox's own showEvent, and the window is not yet
// mapped then.
class ScreenCentredBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent *event) override {
        QMessageBox::showEvent(event);
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - rect().center());
    }
};

QQueue<QMessageBox::StandardButton> queuedAnswers;
QList<MessageBoxRequest> answeredRequests;
} // namespace

QMessageBox::StandardButton showMessageBox(const MessageBoxRequest &request) {
    if (!queuedAnswers.isEmpty()) {
        answeredRequests.append(request);
        return queuedAnswers.dequeue();
    }

    // No parent: the box is centred on the screen and blocks every window.
    ScreenCentredBox box(request.icon, request.caption, request.text, request.buttons);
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
