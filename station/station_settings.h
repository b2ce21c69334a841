#pragma once
// The station's fixed connection values. The address is a build setting
// (TESSEL_SERVER_ADDRESS); the station reads no configuration at run time.
// They are variables only so that tests can point a window at their own server.

#include "wire/server_object_names.h"

#include <QString>

namespace StationSettings {
// Defined in station_settings.cpp, the one file built with the address.
extern QString Address;
inline quint16 Port = wire::DefaultPort;
inline const QString &ServerGUID = wire::ServerObjectGuid;
inline const QString &ServerName = wire::ServerObjectName;
inline const QString &ProviderName = wire::ProviderName;
} // namespace StationSettings
