/*
 * Checks the names a station sends against the one server object and provider, giving an empty
 * string to accept or the error text to send back.
 */
#include "apserver/network/server_object.h"

#include <QUuid>

namespace apserver {

QString refuseHello(const wire::HelloRequest &hello) {
    // A GUID decides alone: when it does not match, a correct name beside it does not help.
    if (!hello.guid.isEmpty()) {
        // Any spelling of the same GUID: upper or lower case, with or without braces.
        const QUuid asked = QUuid::fromString(hello.guid.trimmed());
        if (!asked.isNull() && asked == QUuid::fromString(ServerObjectGuid))
            return QString();
        // The station's text is cut to 100 characters to bound the error.
        return QStringLiteral("Server object %1 is not registered").arg(hello.guid.left(100));
    }
    if (hello.name.compare(ServerObjectName, Qt::CaseInsensitive) == 0)
        return QString();
    if (hello.name.isEmpty())
        return QStringLiteral("The hello names no server object (neither GUID nor name)");
    return QStringLiteral("Server object '%1' is not registered").arg(hello.name.left(100));
}

QString refuseProvider(const QString &provider) {
    if (provider.compare(ProviderName, Qt::CaseInsensitive) == 0)
        return QString();
    return QStringLiteral("Provider '%1' not found").arg(provider.left(100));
}

} // namespace apserver
