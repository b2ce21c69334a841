#pragma once
// The one server object this server holds and its one provider.

#include "wire/messages.h"
#include "wire/server_object_names.h"

#include <QString>

namespace apserver {

using wire::ProviderName;
using wire::ServerObjectGuid;
using wire::ServerObjectName;

// Empty when the hello names our server object (by GUID, or by name when the
// GUID is empty); otherwise the error text for the station.
QString refuseHello(const wire::HelloRequest &hello);

// Empty when the provider exists; otherwise the error text.
QString refuseProvider(const QString &provider);

} // namespace apserver
