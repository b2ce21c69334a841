/*
 * Adds keyboard and focus behaviour to controls through event filters instead of subclasses. The
 * functions that install one create an EventHook, which hands each event of its control to a
 * callback before the control handles it. Whatever a callback captures must live as long as the
 * control does.
 */
#include "station/form_keyboard.h"

#include "dblink/remote_query.h"
#include "station/handler_dispatch.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableView>

namespace {

// Lets a function see a control's events first; true eats the event.
class EventHook : public QObject {
  public:
    // The target becomes the parent and so deletes the hook, which is why callers drop the pointer
    // from new.
    EventHook(QObject *target, std::function<bool(QEvent *)> hook)
        : QObject(target), hook_(std::move(hook)) {
        target->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override { return hook_(event); }

  private:
    std::function<bool(QEvent *)> hook_;
};

// The characters a key press types. Ctrl+Enter types a line feed (code 10),
// as on Windows; Alt+Enter is a system key there that types nothing. X11
// gives both the text of Enter, which would start a scan.
QString typedCharacters(const QKeyEvent *key) {
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && key->modifiers().testFlag(Qt::AltModifier))
        return QString();
    if (enter && key->modifiers().testFlag(Qt::ControlModifier))
        return QString(QChar(10));
    return key->text();
}

} // namespace

void routeTypedCharacters(QLineEdit *field, std::function<void(QChar &)> handler) {
    new EventHook(field, [field, handler = std::move(handler)](QEvent *event) {
        if (event->type() != QEvent::KeyPress)
            return false;
        const QString typed = typedCharacters(static_cast<QKeyEvent *>(event));
        bool swallow = false;
        // key is a copy, so the handler can change it without touching typed. One swallowed
        // character drops the whole key event, even when it typed several.
        for (QChar key : typed) {
            const bool finished = runHandler([&] { handler(key); });
            if (!finished)
                field->selectAll();
            swallow = swallow || !finished || key.isNull();
        }
        return swallow;
    });
}

void selectAllOnFocus(QLineEdit *field) {
    new EventHook(field, [field](QEvent *event) {
        if (event->type() == QEvent::FocusIn) {
            switch (static_cast<QFocusEvent *>(event)->reason()) {
            case Qt::TabFocusReason:
            case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason:
            case Qt::OtherFocusReason:
                field->selectAll();
                break;
            default:
                break;
            }
        }
        // The focus event itself always goes on to the field.
        return false;
    });
}

void giveFocus(QLineEdit *field) {
    field->setFocus(Qt::OtherFocusReason);
    // Selected here as well because setFocus() sends no FocusIn to a field that already has the
    // focus, so the hook of selectAllOnFocus() would not run.
    field->selectAll();
}

void trapKeysWhileClosed(QTableView *grid, const RemoteQuery *query) {
    new EventHook(grid, [query](QEvent *event) {
        // Active() is asked at each key press, so the trap ends as soon as the query opens and
        // returns when it closes.
        if (event->type() != QEvent::KeyPress || query->Active())
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return true;
        default:
            // Keys that type nothing and are not listed above, such as Shift or F1, still reach
            // the grid.
            return !key->text().isEmpty();
        }
    });
}
