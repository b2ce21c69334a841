#pragma once
// What the server counts of its stations' requests and connections, for the
// monitoring's figures and status page. Written on the thread that owns the
// sessions (the dispatcher's answers, the listener's connections) and read
// there too, so plain counters do: a lookup never waits on a lock for them.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <array>

namespace apserver {

enum class LookupKind { KeyPart, Status, Assembly, Other };
constexpr int LookupKindCount = 4;
enum class LookupOutcome { Rows, NoRow, Error, Refused };
constexpr int LookupOutcomeCount = 4;
// Why a station's request or connection was turned away.
enum class Refusal { Policy, Peer, Size, Time };
constexpr int RefusalCount = 4;

QString kindLabel(LookupKind kind);
QString outcomeLabel(LookupOutcome outcome);
QString refusalLabel(Refusal refusal);

// Upper bounds in seconds of the duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 14> DurationBuckets{
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct DurationHistogram {
    std::array<qint64, DurationBuckets.size() + 1> counts{}; // not cumulative; last: +Inf
    double sumSeconds = 0;
    qint64 count = 0;
    void add(double seconds);
};

struct StationFigures {
    qint64 lookups = 0;
    qint64 noRows = 0;
    qint64 errors = 0;
    qint64 lookupsToday = 0;
    qint64 day = 0;              // Julian day of lookupsToday, local time
    qint64 lastLookupMs = 0;     // since the epoch; 0: none yet
    bool lastFailed = false;     // its latest lookup ended in an error
    qint64 meanGapMs = 0;        // between its scans, smoothed; 0: not known yet
    int connections = 0;         // open now
    qint64 connectedSinceMs = 0; // since its connections have been open; 0: none open
};

// One minute of the last hour: what the status page draws.
struct MinuteFigures {
    qint64 minute = -1; // minutes since the epoch
    qint64 lookups = 0;
    qint64 errors = 0;
    double sumSeconds = 0;
};

class RequestFigures {
  public:
    // Stations beyond this many addresses share the label "other", so that a
    // network of strangers cannot grow the figures without end.
    static constexpr int MaxStations = 256;
    static constexpr int Minutes = 60;

    // The dispatcher's answer to one request.
    void lookup(const QString &host, LookupKind kind, LookupOutcome outcome, qint64 nanoseconds,
                qint64 answerBytes);
    void refused(Refusal reason) { ++refusals_[int(reason)]; }
    void connected(const QString &host);
    void disconnected(const QString &host);

    qint64 lookups(LookupKind kind, LookupOutcome outcome) const {
        return lookups_[int(kind)][int(outcome)];
    }
    const DurationHistogram &durations(LookupKind kind) const { return durations_[int(kind)]; }
    qint64 refusals(Refusal reason) const { return refusals_[int(reason)]; }
    int stationsConnected() const { return connected_; }
    qint64 connectionsTotal() const { return connectionsTotal_; }
    qint64 answerBytes() const { return answerBytes_; }
    const QHash<QString, StationFigures> &stations() const { return stations_; }
    // The last hour, oldest first; minutes without lookups are left out.
    QList<MinuteFigures> lastHour(qint64 nowMs) const;

  private:
    StationFigures &station(const QString &host);

    std::array<std::array<qint64, LookupOutcomeCount>, LookupKindCount> lookups_{};
    std::array<DurationHistogram, LookupKindCount> durations_{};
    std::array<qint64, RefusalCount> refusals_{};
    int connected_ = 0;
    qint64 connectionsTotal_ = 0;
    qint64 answerBytes_ = 0;
    QHash<QString, StationFigures> stations_;
    std::array<MinuteFigures, Minutes> minutes_{};
    qint64 dayMinute_ = -1; // the minute today_ was taken in
    qint64 today_ = 0;      // Julian day, local time
};

} // namespace apserver
