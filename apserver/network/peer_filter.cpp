/*
 * Decides from a peer's address whether it may connect, and limits what its refusals write to the
 * log. admits() tests the address, then logs or counts a refusal; logCounts() writes the collected
 * counts on the timer and empties them. The timer runs from a refusal until an interval passes
 * with nothing counted.
 */
#include "apserver/network/peer_filter.h"

#include "apserver/service/server_log.h"

#include <QStringList>

namespace apserver {

namespace {
// Addresses remembered by name; beyond them refusals are counted together.
constexpr int MaxNamed = 1024;
} // namespace

PeerFilter::PeerFilter(QList<Subnet> allowed, QString option, QObject *parent)
    : QObject(parent), allowed_(std::move(allowed)), option_(std::move(option)) {
    countTimer_.setInterval(60 * 1000);
    connect(&countTimer_, &QTimer::timeout, this, &PeerFilter::logCounts);
}

bool PeerFilter::admits(const QHostAddress &peer) {
    // A dual-stack listener sees IPv4 stations as ::ffff:a.b.c.d.
    bool v4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&v4);
    const QHostAddress address = v4 ? QHostAddress(ipv4) : peer;
    if (address.isLoopback())
        return true;
    for (const Subnet &subnet : allowed_) {
        if (address.isInSubnet(subnet))
            return true;
    }
    const QString name = address.toString();
    // seen_ is not emptied, so the 1025th address goes straight to unnamed_ and gets no line of
    // its own.
    if (!seen_.contains(name) && seen_.size() < MaxNamed) {
        seen_.insert(name, true);
        writeLogLine(QStringLiteral("tessel-apserver: refused a connection from %1, outside "
                                    "%2; further ones are counted once a minute")
                         .arg(name, option_),
                     LogPriority::Warning);
    } else if (seen_.contains(name)) {
        ++counts_[name];
    } else {
        ++unnamed_;
    }
    // Left alone while active: a restart at each refusal would keep putting the counts off.
    if (!countTimer_.isActive())
        countTimer_.start();
    return false;
}

void PeerFilter::logCounts() {
    QStringList parts;
    for (auto it = counts_.cbegin(); it != counts_.cend(); ++it)
        parts << QStringLiteral("%1 from %2").arg(it.value()).arg(it.key());
    if (unnamed_ > 0)
        parts << QStringLiteral("%1 from other addresses").arg(unnamed_);
    counts_.clear();
    unnamed_ = 0;
    if (parts.isEmpty()) {
        countTimer_.stop();
        return;
    }
    // The hash has no fixed order. This sorts as text, so "10 from" comes before "2 from".
    parts.sort();
    writeLogLine(QStringLiteral("tessel-apserver: refused connections in the last minute: ") +
                     parts.join(QLatin1String(", ")),
                 LogPriority::Warning);
}

} // namespace apserver
