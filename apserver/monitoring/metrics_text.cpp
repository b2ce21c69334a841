/*
 * Builds the text a Prometheus scrape reads from the figures handed in, and changes none of them.
 * metricsText() passes one Writer through writeLookups(), writeStations() and writeServer(), which
 * append whole families to the same string: a family's header first, then its samples. Label
 * values go through labelValue() on the way, so a quote or line feed in a station's name cannot
 * break a line. Nothing checks the order of calls, so a new family has to keep to it.
 */
#include "apserver/monitoring/metrics_text.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>

namespace apserver {

namespace {

// The shortest text that reads back as the same double; large values may come out with an
// exponent. Counters cast from qint64 are exact up to 2^53.
QString number(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// A bucket's bound as people write it: 0.0005, not 5e-04.
QString bound(double value) {
    // Six decimals first, then the trailing zeros go: 0.0005 is "0.000500", then "0.0005". Two
    // bounds that differ only past the sixth decimal would get the same text.
    QString text = QString::number(value, 'f', 6);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    // The point stops the loop above, so 10 goes from "10.000000" to "10." and then "10", not to
    // "1".
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Without a default case, a compiler that checks switches can point out a new reason; until it has
// its own case, it would be labelled "time".
QString httpRefusalLabel(HttpRefusal reason) {
    switch (reason) {
    case HttpRefusal::Peer:
        return QStringLiteral("peer");
    case HttpRefusal::Connections:
        return QStringLiteral("connections");
    case HttpRefusal::Size:
        return QStringLiteral("size");
    case HttpRefusal::Time:
        break;
    }
    return QStringLiteral("time");
}

class Writer {
  public:
    // The HELP and TYPE lines of a family; its samples follow.
    void family(const char *name, const char *type, const char *help) {
        // The arguments go name, help, type, to match %1 to %3 and not the order of the
        // parameters. The help text is not escaped, so it must hold no backslash or line feed.
        text_ += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                     .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    // labels: "kind=\"status\",outcome=\"rows\"" or empty.
    void sample(const QString &name, const QString &labels, double value) {
        // labels is written as it comes, so its values must already be escaped, as label() does.
        // Name a, labels x="1" and value 3 give the line a{x="1"} 3.
        text_ += name;
        if (!labels.isEmpty())
            text_ += QLatin1Char('{') + labels + QLatin1Char('}');
        text_ += QLatin1Char(' ') + number(value) + QLatin1Char('\n');
    }
    QByteArray bytes() const { return text_.toUtf8(); }

  private:
    QString text_;
};

QString label(const char *name, const QString &value) {
    return QStringLiteral("%1=\"%2\"").arg(QLatin1String(name), labelValue(value));
}

void writeLookups(Writer &w, const RequestFigures &f) {
    w.family("tessel_apserver_lookups_total", "counter",
             "Station requests answered, by lookup kind and outcome.");
    // Each pair is written even at zero, so its series exists before the first such request. The
    // casts need enumerators that run from 0 without gaps.
    for (int k = 0; k < LookupKindCount; ++k)
        for (int o = 0; o < LookupOutcomeCount; ++o)
            w.sample(QStringLiteral("tessel_apserver_lookups_total"),
                     label("kind", kindLabel(LookupKind(k))) + QLatin1Char(',') +
                         label("outcome", outcomeLabel(LookupOutcome(o))),
                     double(f.lookups(LookupKind(k), LookupOutcome(o))));

    w.family("tessel_apserver_lookup_duration_seconds", "histogram",
             "Time from a request's arrival to its answer, by lookup kind.");
    const QString name = QStringLiteral("tessel_apserver_lookup_duration_seconds");
    for (int k = 0; k < LookupKindCount; ++k) {
        const QString kind = label("kind", kindLabel(LookupKind(k)));
        const DurationHistogram &h = f.durations(LookupKind(k));
        // A Prometheus bucket counts everything up to its bound, while h.counts holds each bucket
        // alone: counts of 2, 3, 0 and 1 are written as 2, 5, 5 and 6.
        qint64 cumulative = 0;
        for (size_t b = 0; b < h.counts.size(); ++b) {
            cumulative += h.counts[b];
            // An entry of counts past the last bound has no number to show and is written as +Inf,
            // the bucket the format requires at the end.
            const QString le =
                b < DurationBuckets.size() ? bound(DurationBuckets[b]) : QStringLiteral("+Inf");
            w.sample(name + QLatin1String("_bucket"), kind + QLatin1Char(',') + label("le", le),
                     double(cumulative));
        }
        w.sample(name + QLatin1String("_sum"), kind, h.sumSeconds);
        w.sample(name + QLatin1String("_count"), kind, double(h.count));
    }
}

void writeStations(Writer &w, const RequestFigures &f) {
    w.family("tessel_apserver_stations_connected", "gauge", "Station connections open now.");
    w.sample(QStringLiteral("tessel_apserver_stations_connected"), {}, f.stationsConnected());
    w.family("tessel_apserver_connections_total", "counter",
             "Station connections admitted since the start.");
    w.sample(QStringLiteral("tessel_apserver_connections_total"), {}, double(f.connectionsTotal()));
    w.family("tessel_apserver_refusals_total", "counter",
             "Station requests and connections turned away, by reason.");
    for (int r = 0; r < RefusalCount; ++r)
        w.sample(QStringLiteral("tessel_apserver_refusals_total"),
                 label("reason", refusalLabel(Refusal(r))), double(f.refusals(Refusal(r))));
    w.family("tessel_apserver_answer_bytes_total", "counter",
             "Bytes of the answers sent to stations.");
    w.sample(QStringLiteral("tessel_apserver_answer_bytes_total"), {}, double(f.answerBytes()));

    QStringList hosts = f.stations().keys();
    // Sorted so that the stations keep the same order from one scrape to the next.
    std::sort(hosts.begin(), hosts.end());
    struct PerStation {
        const char *name;
        const char *type;
        const char *help;
        // Points to the StationFigures member to print, so that one loop can write every family in
        // the table.
        qint64 StationFigures::*field;
    };
    const PerStation families[] = {
        {"tessel_apserver_station_lookups_total", "counter", "Requests answered, by station.",
         &StationFigures::lookups},
        {"tessel_apserver_station_no_rows_total", "counter",
         "Requests that found no row, by station.", &StationFigures::noRows},
        {"tessel_apserver_station_errors_total", "counter",
         "Requests answered with an error or refused, by station.", &StationFigures::errors},
    };
    // Families outside, hosts inside: the other way round would scatter a family's samples among
    // the others'.
    for (const PerStation &family : families) {
        w.family(family.name, family.type, family.help);
        for (const QString &host : hosts)
            w.sample(QLatin1String(family.name), label("station", host),
                     double(f.stations().value(host).*family.field));
    }
    w.family("tessel_apserver_station_last_lookup_timestamp_seconds", "gauge",
             "When a station's latest request was answered.");
    // A station with no answer time yet is left out rather than shown at 1970. Milliseconds become
    // seconds with their fraction: 1500 is written as 1.5.
    for (const QString &host : hosts)
        if (const qint64 last = f.stations().value(host).lastLookupMs; last > 0)
            w.sample(QStringLiteral("tessel_apserver_station_last_lookup_timestamp_seconds"),
                     label("station", host), double(last) / 1000);
}

void writeServer(Writer &w, const MetricsSources &s) {
    w.family("tessel_apserver_database_up", "gauge",
             "1 while the served database can be opened, 0 while it cannot.");
    w.sample(QStringLiteral("tessel_apserver_database_up"), {}, s.database.reachable ? 1 : 0);
    w.family("tessel_apserver_database_changed_timestamp_seconds", "gauge",
             "Since when the database has been reachable or not (the start if it never changed).");
    w.sample(QStringLiteral("tessel_apserver_database_changed_timestamp_seconds"), {},
             s.database.since.isValid() ? double(s.database.since.toMSecsSinceEpoch()) / 1000
                                        : s.startSeconds);
    w.family("tessel_apserver_build_info", "gauge", "The server's version; always 1.");
    w.sample(QStringLiteral("tessel_apserver_build_info"), label("version", s.version), 1);

    w.family("tessel_apserver_http_refusals_total", "counter",
             "Connections to the monitoring port turned away, by reason.");
    // HttpRefusalCount also sizes the refusals array, so it has to grow with the enum; otherwise a
    // new reason is not written here and its index falls outside the array.
    for (int r = 0; r < HttpRefusalCount; ++r)
        w.sample(QStringLiteral("tessel_apserver_http_refusals_total"),
                 label("reason", httpRefusalLabel(HttpRefusal(r))), double(s.http.refusals[r]));
    w.family("tessel_apserver_http_responses_total", "counter",
             "Answers of the monitoring port, by status code.");
    // Only codes already answered appear, in rising order because responses is a QMap.
    for (auto it = s.http.responses.cbegin(); it != s.http.responses.cend(); ++it)
        w.sample(QStringLiteral("tessel_apserver_http_responses_total"),
                 label("code", QString::number(it.key())), double(it.value()));

    const ProcessFigures &p = s.process;
    // The process families must stay last: this return skips all that follows, so that unknown
    // figures are missing rather than shown as zero.
    if (!p.known)
        return;
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample(QStringLiteral("process_resident_memory_bytes"), {}, p.residentBytes);
    w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.sample(QStringLiteral("process_virtual_memory_bytes"), {}, p.virtualBytes);
    w.family("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
    w.sample(QStringLiteral("process_cpu_seconds_total"), {}, p.cpuSeconds);
    w.family("process_open_fds", "gauge", "Open file descriptors.");
    w.sample(QStringLiteral("process_open_fds"), {}, p.openDescriptors);
    w.family("process_max_fds", "gauge", "Most open file descriptors allowed.");
    w.sample(QStringLiteral("process_max_fds"), {}, p.maxDescriptors);
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since the epoch in seconds.");
    w.sample(QStringLiteral("process_start_time_seconds"), {}, p.startSeconds);
}

} // namespace

QString labelValue(const QString &text) {
    QString out;
    out.reserve(text.size());
    // One pass over the input, so the backslashes added here are not escaped again: a\b becomes
    // a\\b, and a line feed becomes a backslash and an n.
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            out += QLatin1Char('\\') + QString(c);
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else
            out += c;
    }
    return out;
}

QByteArray metricsText(const MetricsSources &sources) {
    Writer w;
    writeLookups(w, sources.requests);
    writeStations(w, sources.requests);
    writeServer(w, sources);
    return w.bytes();
}

} // namespace apserver
