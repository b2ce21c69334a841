#pragma once
// The line status page (GET /): the server and its database in one line,
// the stations in a table with the silent and failing ones marked, and the
// last hour's lookups and latency drawn as SVG. One self-contained HTML
// document: no script, nothing loaded from elsewhere; it reloads itself.

#include "apserver/requests/database_state.h"
#include "apserver/requests/request_figures.h"

#include <QByteArray>

namespace apserver {

struct StatusSources {
    const RequestFigures &requests;
    DatabaseReach database;
    QString dialect; // "sqlite" or "postgresql"
    QString version;
    qint64 startMs = 0; // when the server started
    qint64 nowMs = 0;
};

// How a station looks on the page.
enum class StationState { Ok, Silent, Failing, Idle };
StationState stationState(const StationFigures &station, qint64 nowMs);

QByteArray statusPage(const StatusSources &sources);

} // namespace apserver
