#pragma once
// The server's only log: one line per event on standard error, one per
// request among them. Under systemd each line carries its priority.

#include "wire/messages.h"

#include <QByteArray>
#include <QString>

namespace apserver {

struct RequestLogEntry {
    QString peer;
    QString provider;
    wire::Cell serial; // the first parameter, the only one ever logged
    qint64 rows = -1;  // -1 when the request failed
    qint64 milliseconds = 0;
    QString error;
};

// 2024-05-01T08:30:00.123 10.0.0.7:50512 "DspQryTemp1" serial="A123" rows=3 ms=4
// 2024-05-01T08:30:00.456 10.0.0.7:50512 "DspQryTemp1" serial=NULL error="..." ms=1
// Values are quoted with their control characters escaped, so a station cannot
// forge log lines.
QString requestLogLine(const RequestLogEntry &entry);

// How the journal ranks a line ("journalctl -p err" shows errors only).
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes one line to standard error, whole, at once (after any held lines);
// a text of several lines (libpq's) is joined into one.
void writeLogLine(const QString &line, LogPriority priority = LogPriority::Info);

// One line of a text that may span several, its parts joined by "; ".
QString oneLine(const QString &text);

// A request's line, held in memory with the others until flushLog(): a write
// per request costs more than the request itself. Whole lines only, in order.
// Held lines are written when they pile up anyway.
void holdLogLine(const RequestLogEntry &entry);
// Writes the held lines; safe from any thread.
void flushLog();

} // namespace apserver
