#pragma once
// Who the server runs as, and whether it can read a file: what an
// administrator needs to hear when a file the server was given fails.

#include <QString>

namespace apserver {

// The user the process runs as (the service's, under systemd).
QString processUserName();
// The errno of opening path for reading; 0 when it opens.
int fileReadError(const QString &path);

} // namespace apserver
