#pragma once
// The server's figures in Prometheus' text format (version 0.0.4), as
// GET /metrics answers them.

#include "apserver/monitoring/http_figures.h"
#include "apserver/monitoring/process_figures.h"
#include "apserver/requests/database_state.h"
#include "apserver/requests/request_figures.h"

#include <QByteArray>

namespace apserver {

struct MetricsSources {
    const RequestFigures &requests;
    const HttpFigures &http;
    DatabaseReach database;
    ProcessFigures process;
    QString version;
    double startSeconds = 0; // since the epoch: when the server started
};

QByteArray metricsText(const MetricsSources &sources);

// "a\"b" for a label's value: backslash, quote and line feed escaped.
QString labelValue(const QString &text);

} // namespace apserver
