#include "apserver/service/service_notify.h"

#ifdef TESSEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace apserver {

namespace {

// A no-op outside a Type=notify service (no NOTIFY_SOCKET) and off systemd.
void notify(const QString &state) {
#ifdef TESSEL_HAVE_SYSTEMD
    sd_notify(0, state.toUtf8().constData());
#else
    Q_UNUSED(state);
#endif
}

} // namespace

void notifyReady(const QString &status) {
    notify(QStringLiteral("READY=1\nSTATUS=") + status);
}

void notifyStatus(const QString &status) {
    notify(QStringLiteral("STATUS=") + status);
}

void notifyStopping() {
    notify(QStringLiteral("STOPPING=1"));
}

} // namespace apserver
