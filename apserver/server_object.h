#pragma once
// The one server object this server holds and its one provider.

#include "wire/messages.h"

#include <QString>

namespace apserver {

inline const QString ServerObjectName = QStringLiteral("ZovekApserver.RMDB");
inline const QString ServerObjectGuid = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}");
inline const QString ProviderName = QStringLiteral("DspQryTemp1");

// Empty when the hello names our server object (by GUID, or by name when the
// GUID is empty); otherwise the error text for the station.
QString refuseHello(const wire::HelloRequest &hello);

// Empty when the provider exists; otherwise the error text.
QString refuseProvider(const QString &provider);

} // namespace apserver
