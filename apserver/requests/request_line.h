#pragma once
// A request's line in the server's log: time, station, provider, serial,
// rows or error, milliseconds.

#include "wire/messages.h"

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

// The request's line, held with the others until the log is flushed.
void holdRequestLine(const RequestLogEntry &entry);

} // namespace apserver
