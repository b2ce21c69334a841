#pragma once
// Tells the service manager how the server is doing (systemd's sd_notify).

#include <QString>

namespace apserver {

// Serving: the listening socket is open.
void notifyReady(const QString &status);
// A free-form line for "systemctl status".
void notifyStatus(const QString &status);
void notifyStopping();

} // namespace apserver
