#pragma once
// Socket failures in the operating system's own words.

#include <QAbstractSocket>
#include <QString>

// "Windows socket error: <description> (<number>), on API '<api>'", where the
// number and description are the operating system's for this failure and api
// names the call that failed: "connect", "send" or "recv".
QString socketErrorText(QAbstractSocket::SocketError error, const QString &api);

// The peer closed the link while an answer was awaited.
inline QString readErrorText() {
    return QStringLiteral("Error reading from socket");
}
