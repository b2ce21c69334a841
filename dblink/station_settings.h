#pragma once
// The station's fixed connection values. The address is a build setting
// (TESSEL_SERVER_ADDRESS); the station reads no configuration at run time.
// They are variables only so that tests can point a window at their own server.

#include <QString>

namespace StationSettings {
inline QString Address = QStringLiteral(TESSEL_SERVER_ADDRESS);
inline quint16 Port = 211;
inline const QString ServerGUID = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}");
inline const QString ServerName = QStringLiteral("ZovekApserver.RMDB");
inline const QString ProviderName = QStringLiteral("DspQryTemp1");
} // namespace StationSettings
