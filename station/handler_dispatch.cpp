#include "station/handler_dispatch.h"

#include "error/error.h"
#include "station/error_display.h"

bool runHandler(const std::function<void()> &handler) {
    // The box is shown after the handler's stack has unwound, so no half-run
    // handler is still waiting underneath it.
    QString message;
    try {
        handler();
        return true;
    } catch (const Error &error) {
        message = error.message();
    } catch (const std::exception &error) {
        message = QString::fromLocal8Bit(error.what());
    }
    showErrorDisplay(message);
    return false;
}
