/*
 * Adds up finished requests and open connections in memory, and turns the enums into label texts.
 * lookup() enters one request in the totals by kind and outcome, the duration histogram, its
 * station's figures and the current minute's slot. connected() and disconnected() must come in
 * pairs for a host, since they move the same counters up and down. lastHour() reads the minute
 * slots back in order of time.
 */
#include "apserver/requests/request_figures.h"

#include <algorithm>

namespace apserver {

namespace {
const QString OtherStations = QStringLiteral("other");
// Lookups closer together than this belong to one scan.
constexpr qint64 ScanGapMs = 5000;
} // namespace

QString kindLabel(LookupKind kind) {
    switch (kind) {
    case LookupKind::KeyPart:
        return QStringLiteral("key_part");
    case LookupKind::Status:
        return QStringLiteral("status");
    case LookupKind::Assembly:
        return QStringLiteral("assembly");
    case LookupKind::Other:
        break;
    }
    return QStringLiteral("other");
}

QString outcomeLabel(LookupOutcome outcome) {
    switch (outcome) {
    case LookupOutcome::Rows:
        return QStringLiteral("rows");
    case LookupOutcome::NoRow:
        return QStringLiteral("no_row");
    case LookupOutcome::Error:
        return QStringLiteral("error");
    case LookupOutcome::Refused:
        break;
    }
    return QStringLiteral("refused");
}

QString refusalLabel(Refusal refusal) {
    switch (refusal) {
    case Refusal::Policy:
        return QStringLiteral("policy");
    case Refusal::Peer:
        return QStringLiteral("peer");
    case Refusal::Size:
        return QStringLiteral("size");
    case Refusal::Time:
        break;
    }
    return QStringLiteral("time");
}

void DurationHistogram::add(double seconds) {
    // Finds the first bound not below the duration, so a bound belongs to its own bucket: 0.001 s
    // goes to index 1 and 0.003 s to index 3 (up to 0.005). For 12 s the search gives the end,
    // index 14, which is the +Inf bucket.
    const auto bucket = std::lower_bound(DurationBuckets.begin(), DurationBuckets.end(), seconds);
    ++counts[bucket - DurationBuckets.begin()];
    sumSeconds += seconds;
    ++count;
}

StationFigures &RequestFigures::station(const QString &host) {
    const auto found = stations_.find(host);
    if (found != stations_.end())
        return found.value();
    // Once 256 entries exist, a new host is counted under the shared one, which comes on top of
    // the limit. Entries are never removed, so a host keeps the entry it first got and its
    // connection count stays balanced.
    if (stations_.size() >= MaxStations)
        return stations_[OtherStations];
    return stations_[host];
}

void RequestFigures::lookup(const QString &host, LookupKind kind, LookupOutcome outcome,
                            qint64 nanoseconds, qint64 answerBytes) {
    const double seconds = double(nanoseconds) / 1e9;
    ++lookups_[int(kind)][int(outcome)];
    durations_[int(kind)].add(seconds);
    answerBytes_ += answerBytes;

    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 minute = nowMs / 60000;
    // The local date asks for the time zone: once a minute is enough.
    if (minute != dayMinute_) {
        dayMinute_ = minute;
        today_ = QDateTime::fromMSecsSinceEpoch(nowMs).date().toJulianDay();
    }
    StationFigures &s = station(host);
    ++s.lookups;
    if (outcome == LookupOutcome::NoRow)
        ++s.noRows;
    const bool failed = outcome == LookupOutcome::Error || outcome == LookupOutcome::Refused;
    if (failed)
        ++s.errors;
    s.lastFailed = failed;
    if (s.day != today_) {
        s.day = today_;
        s.lookupsToday = 0;
    }
    ++s.lookupsToday;
    if (s.lastLookupMs > 0) {
        // A scan asks its lookups within moments; the pace that matters is
        // the one between scans.
        const qint64 gap = nowMs - s.lastLookupMs;
        // The first gap is taken whole, as 0 means not known yet; later ones weigh one eighth. A
        // mean of 60000 ms and a gap of 20000 ms give 55000 ms.
        if (gap >= ScanGapMs)
            s.meanGapMs = s.meanGapMs == 0 ? gap : (s.meanGapMs * 7 + gap) / 8;
    }
    s.lastLookupMs = nowMs;

    MinuteFigures &m = minutes_[minute % Minutes];
    // The slots form a ring, so minutes 120 and 180 share slot 0; figures left from an earlier
    // hour are cleared before counting.
    if (m.minute != minute)
        m = {minute, 0, 0, 0};
    ++m.lookups;
    if (failed)
        ++m.errors;
    m.sumSeconds += seconds;
}

void RequestFigures::connected(const QString &host) {
    ++connected_;
    ++connectionsTotal_;
    StationFigures &s = station(host);
    // Only the first of several open connections sets the time.
    if (s.connections++ == 0)
        s.connectedSinceMs = QDateTime::currentMSecsSinceEpoch();
}

void RequestFigures::disconnected(const QString &host) {
    --connected_;
    StationFigures &s = station(host);
    if (--s.connections == 0)
        s.connectedSinceMs = 0;
}

QList<MinuteFigures> RequestFigures::lastHour(qint64 nowMs) const {
    const qint64 current = nowMs / 60000;
    QList<MinuteFigures> hour;
    // Slots are cleared only when reused, so old and unused ones (-1) must be skipped here. With
    // current at 1000, minutes 941 to 1000 pass.
    for (const MinuteFigures &m : minutes_)
        if (m.minute > current - Minutes && m.minute <= current)
            hour.append(m);
    // Slot order is not time order once the ring has wrapped.
    std::sort(hour.begin(), hour.end(),
              [](const MinuteFigures &a, const MinuteFigures &b) { return a.minute < b.minute; });
    return hour;
}

} // namespace apserver
