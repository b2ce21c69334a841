#pragma once
// The exit codes of tessel-apserver, documented in --help, the man page and
// operations.md. The unit restarts the server on MayPass only
// (RestartPreventExitStatus= holds the other two).

namespace apserver::exit_code {

constexpr int Stopped = 0;
// The port is taken, the SQLite file not there yet, the database's set-up
// failed; with --check also a database that cannot be reached now.
constexpr int MayPass = 1;
constexpr int BadCommandLine = 2;
// The database refuses the server's settings (login, database name, a
// connection option, a privileged role, an unreadable SQLite file): sysexits'
// EX_CONFIG.
constexpr int Misconfigured = 78;

} // namespace apserver::exit_code
