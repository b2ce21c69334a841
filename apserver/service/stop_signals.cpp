/*
 * Turns a stop request from the operating system into a call on the Qt event loop. On Unix a
 * signal handler writes a byte to one end of a socket pair, and a notifier on the other end runs
 * the callback. On Windows the console control handler queues the callback instead. On Unix the
 * application object must exist before registration, because it owns the notifier.
 */
#include "apserver/service/stop_signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace apserver {

#ifdef Q_OS_WIN

namespace {
std::function<void()> stopHandler;

BOOL WINAPI onConsoleControl(DWORD) {
    // Windows runs this on a thread of its own, so the callback is queued to the application
    // object's thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), stopHandler, Qt::QueuedConnection);
    return TRUE;
}
} // namespace

void onStopSignals(std::function<void()> stop) {
    stopHandler = std::move(stop);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

#else

namespace {
int signalPipe[2] = {-1, -1};

// A signal handler may only write to a descriptor; the event loop reads it.
void onStopSignal(int) {
    // The value is never looked at; that the other end becomes readable is the whole message.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

void onStopSignals(std::function<void()> stop) {
    // Without a pair nothing is installed, and both signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier =
        new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(),
                     [notifier, stop = std::move(stop)] {
                         char bytes[16];
                         [[maybe_unused]] const ssize_t read =
                             ::read(signalPipe[0], bytes, sizeof bytes);
                         // A second request while stopping changes nothing.
                         notifier->setEnabled(false);
                         stop();
                     });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last: a signal arriving earlier would find no descriptor to write to.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

#endif

} // namespace apserver
