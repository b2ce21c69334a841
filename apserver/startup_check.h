#pragma once
// What the server finds out about its database before it serves, and
// --check: the connection options, --init-demo when asked, the SQLite file,
// then one probe (with the role check), so that a wrong --db is reported at
// once instead of on the first station's request.

#include "apserver/service/server_options.h"

#include <QString>

namespace apserver {

struct DatabaseCheck {
    int exitCode = 0; // exit_codes.h; 0: serve
    // One line for the log: why the server stops, or, with exit code 0, a
    // database it serves without reaching for now. Empty when all is well.
    QString problem;
};

// An unreachable database is served anyway (without --init-demo). runLookup
// (--check): never writes, runs the station's key-part lookup once too, and
// an unreachable database fails it.
DatabaseCheck prepareDatabase(const ServerOptions &options, bool runLookup = false);

// --check: what a start would find, in one line; nothing listens. The exit
// code a start would have.
int runCheck(const ServerOptions &options);

} // namespace apserver
