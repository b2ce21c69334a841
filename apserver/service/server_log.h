#pragma once
// The server's log: one line per event on standard error, whole and at once.
// Under systemd each line carries its priority. Lines may also be held in
// memory and written together (the request lines: a write per request costs
// more than the request itself).

#include <QString>

namespace apserver {

// How the journal ranks a line ("journalctl -p err" shows errors only).
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes one line (after any held lines); a text of several lines (libpq's)
// is joined into one.
void writeLogLine(const QString &line, LogPriority priority = LogPriority::Info);

// One line of a text that may span several, its parts joined by "; ".
QString oneLine(const QString &text);

// Holds one line until flushLog(), whole lines only, in order; held lines are
// written when they pile up anyway.
void holdLogLine(const QString &line, LogPriority priority);
// Writes the held lines; safe from any thread.
void flushLog();

} // namespace apserver
