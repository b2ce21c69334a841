#pragma once
// The names the station asks for and the server answers to: its one server
// object and that object's one provider. docs/protocol.md lists them too.

#include <QString>

namespace wire {

inline const QString ServerObjectGuid = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}");
inline const QString ServerObjectName = QStringLiteral("ZovekApserver.RMDB");
inline const QString ProviderName = QStringLiteral("DspQryTemp1");

} // namespace wire
