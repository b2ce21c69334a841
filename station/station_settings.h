#pragma once
// The station's fixed connection values: the server address, the TLS choice
// and the trust anchors live in the program's settings block, which the
// build fills from its CMake cache (TESSEL_SERVER_ADDRESS, TESSEL_SERVER_TLS,
// TESSEL_SERVER_CA) and tessel-stamp rewrites in a released program. The
// station reads no configuration at run time. They are variables only so
// that tests can point a window at their own server.

#include "wire/server_object_names.h"

#include <QByteArray>
#include <QString>

namespace StationSettings {
// Defined in station_settings.cpp, the one file that reads the block.
extern QString Address;
inline quint16 Port = wire::DefaultPort;
// The link runs over TLS, never plain: the server's certificate must chain to
// a trust anchor and name Address.
extern bool Tls;
// PEM certificates: when not empty, the only trust anchors; else the system's
// store (on Windows the machine's, on Debian /etc/ssl/certs).
extern QByteArray TlsAnchors;
inline const QString &ServerGUID = wire::ServerObjectGuid;
inline const QString &ServerName = wire::ServerObjectName;
inline const QString &ProviderName = wire::ProviderName;

// Why the program's settings block could not be read (it was damaged after
// the build); empty when it was read. A damaged block leaves Address empty,
// so the station reaches no server, and Tls on.
extern QString BlockDamage;
// The settings in words, one line and a line per trust anchor, as
// "tessel --version" and "tessel-stamp --show" print them.
QString Description();
} // namespace StationSettings
