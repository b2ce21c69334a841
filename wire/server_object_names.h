#pragma once
// Where the station finds its server and what it asks for there: the port
// the server listens on by default, its one server object and that object's
// one provider. docs/protocol.md lists them too.

#include <QString>

namespace wire {

constexpr quint16 DefaultPort = 211;

inline const QString ServerObjectGuid = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}");
inline const QString ServerObjectName = QStringLiteral("ZovekApserver.RMDB");
inline const QString ProviderName = QStringLiteral("DspQryTemp1");

} // namespace wire
