#pragma once
// What the monitoring's own HTTP port counted: its answers and the
// connections it turned away.

#include <QMap>
#include <array>

namespace apserver {

enum class HttpRefusal { Peer, Connections, Size, Time };
constexpr int HttpRefusalCount = 4;

struct HttpFigures {
    std::array<qint64, HttpRefusalCount> refusals{};
    QMap<int, qint64> responses; // by status code
};

} // namespace apserver
