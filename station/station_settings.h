#pragma once
// The station's fixed connection values. The address and the TLS choice are
// build settings (TESSEL_SERVER_ADDRESS, TESSEL_SERVER_TLS); the station reads
// no configuration at run time. They are variables only so that tests can
// point a window at their own server.

#include "wire/server_object_names.h"

#include <QByteArray>
#include <QString>

namespace StationSettings {
// Defined in station_settings.cpp, the one file built with the build settings.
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
} // namespace StationSettings
