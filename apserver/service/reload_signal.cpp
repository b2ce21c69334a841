#include "apserver/service/reload_signal.h"

#ifndef Q_OS_WIN
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace apserver {

#ifdef Q_OS_WIN

void onReloadSignal(std::function<void()>) {}

#else

namespace {
int signalPipe[2] = {-1, -1};

// A signal handler may only write to a descriptor; the event loop reads it.
void onHangUp(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

void onReloadSignal(std::function<void()> reload) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier =
        new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(),
                     [reload = std::move(reload)] {
                         // Several signals before the loop came round: one reload.
                         char bytes[16];
                         [[maybe_unused]] const ssize_t read =
                             ::read(signalPipe[0], bytes, sizeof bytes);
                         reload();
                     });
    struct sigaction action = {};
    action.sa_handler = onHangUp;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

#endif

} // namespace apserver
