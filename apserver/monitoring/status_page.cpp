/*
 * Turns the figures the server keeps into the HTML of the status page. statusPage() builds one
 * string from top to bottom: head and style, the server and database line, a row for each station,
 * two bar charts and a footer. stationState() judges each station, and its answer picks both the
 * row's colour and its wording. Times are milliseconds since the epoch and are measured against
 * the one nowMs of the sources, so that all parts of a page agree. Nothing is kept between calls.
 */
#include "apserver/monitoring/status_page.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>

namespace apserver {

namespace {

// The page reloads itself this often, in seconds.
constexpr int RefreshSeconds = 10;
// A station is silent once its usual pause between scans has passed this
// many times over, and never before this long.
constexpr qint64 SilentFactor = 3;
// This floor decides for busy stations: with a usual pause of 1 minute the factor alone would give
// 3 minutes, so 10 apply. With a pause of 5 minutes the factor gives 15, and those apply.
constexpr qint64 SilentAtLeastMs = 10 * 60 * 1000;

// Escapes the double quote as well as the angle brackets and the ampersand, but not the single
// quote, so attributes that take this text must be in double quotes, as data-station is.
QString escaped(const QString &text) {
    return text.toHtmlEscaped();
}

// Zero or less stands for a moment that has not come yet and gives a dash. A time on the same
// local date as nowMs shows its seconds; an older one shows its date instead, so 23:59:50 seen
// just after midnight becomes a date with 23:59.
QString timeText(qint64 ms, qint64 nowMs) {
    if (ms <= 0)
        return QStringLiteral("—");
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms);
    const bool today = time.date() == QDateTime::fromMSecsSinceEpoch(nowMs).date();
    return time.toString(today ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm"));
}

// These words are also the selectors in Style (tr.failing, tr.silent, tr.idle) and must change
// together with them. Idle leaves the switch for the last return; there is no default label, so a
// compiler that checks switches can point out a state added later.
const char *stateClass(StationState state) {
    switch (state) {
    case StationState::Ok:
        return "ok";
    case StationState::Silent:
        return "silent";
    case StationState::Failing:
        return "failing";
    case StationState::Idle:
        break;
    }
    return "idle";
}

// The text is UTF-8, so callers must decode it with QString::fromUtf8; reading it as Latin-1 would
// garble the Chinese.
const char *stateText(StationState state) {
    switch (state) {
    case StationState::Ok:
        return "正常 OK";
    case StationState::Silent:
        return "靜默 Silent";
    case StationState::Failing:
        return "失敗 Failing";
    case StationState::Idle:
        break;
    }
    return "未連線 Not connected";
}

// One chart of the last hour: a bar per minute, the newest on the right.
QString chart(const QList<MinuteFigures> &hour, qint64 nowMs, const char *title,
              const char *cssClass, double (*value)(const MinuteFigures &), const char *unit) {
    constexpr int Width = 600, Height = 120, Top = 8, Left = 4, Bottom = 16;
    // Whole minutes since the epoch, the same count as MinuteFigures::minute.
    const qint64 current = nowMs / 60000;
    // Stays 0 when the hour is empty or all its values are 0; the bar height below checks for that
    // before it divides.
    double top = 0;
    for (const MinuteFigures &m : hour)
        top = std::max(top, value(m));
    // The scale's maximum gets one decimal below 10 and none from there on. The drawing measures
    // 608 by 144: the plot of 600 by 120 plus the margins. One arg() call fills every place that
    // bears the same number, so %5 and %6 set both the size and the viewBox.
    QString svg = QStringLiteral("<figure class=\"%1\"><figcaption>%2 <span class=\"top\">"
                                 "(max %3 %4)</span></figcaption>"
                                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%5\" "
                                 "height=\"%6\" viewBox=\"0 0 %5 %6\" role=\"img\">"
                                 "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"%5\" "
                                 "height=\"%6\"/>")
                      .arg(QLatin1String(cssClass), QString::fromUtf8(title))
                      .arg(top, 0, 'f', top < 10 ? 1 : 0)
                      .arg(QLatin1String(unit))
                      .arg(Width + 2 * Left)
                      .arg(Height + Top + Bottom);
    const double barWidth = double(Width) / RequestFigures::Minutes;
    for (const MinuteFigures &m : hour) {
        const double v = value(m);
        // Scaled so that the highest minute fills the plot. SVG counts y downwards, hence the
        // bar's y is taken from the plot's foot: a value of half the maximum gives a height of 60
        // and a y of 8 + 120 - 60 = 68.
        const double h = top > 0 ? v / top * Height : 0;
        // The place comes from the minute's age, not from its index in the list, so a minute
        // missing from the list leaves a gap instead of shifting the others. Age 0 lands in the
        // last slot, which ends at the right edge of the plot.
        const double x = Left + (RequestFigures::Minutes - 1 - (current - m.minute)) * barWidth;
        // A minute with any error gets a second class, which colours the whole bar. Bars are drawn
        // one unit narrower than their slot to keep them apart, and the title element shows the
        // minute and its value as a tooltip.
        svg += QStringLiteral("<rect class=\"bar%1\" x=\"%2\" y=\"%3\" width=\"%4\" "
                              "height=\"%5\"><title>%6</title></rect>")
                   .arg(m.errors > 0 ? QStringLiteral(" errors") : QString())
                   .arg(x, 0, 'f', 1)
                   .arg(Top + Height - h, 0, 'f', 1)
                   .arg(barWidth - 1, 0, 'f', 1)
                   .arg(h, 0, 'f', 1)
                   .arg(QDateTime::fromMSecsSinceEpoch(m.minute * 60000)
                            .toString(QStringLiteral("HH:mm")) +
                        QStringLiteral(": %1 %2").arg(v, 0, 'f', 1).arg(QLatin1String(unit)));
    }
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\">−60 min</text>"
                          "<text x=\"%3\" y=\"%2\" text-anchor=\"end\">現在 now</text>")
               .arg(Left)
               .arg(Top + Height + Bottom - 3)
               .arg(Left + Width);
    return svg + QStringLiteral("</svg></figure>");
}

// The percent sign in this text is harmless to QString::arg() because the style is the last
// argument filled in; an arg() call added after it would search this text for place markers too.
const char *const Style = R"css(
body { font-family: "Noto Sans CJK TC", "Microsoft JhengHei", sans-serif; margin: 1em 2em;
       background: #f6f6f4; color: #111; font-size: 20px; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
.server { font-size: 1.3em; padding: .4em .6em; border-radius: 6px; }
.server.up { background: #d8f0d8; } .server.down { background: #f7c9c9; font-weight: bold; }
table { border-collapse: collapse; margin: 1em 0; min-width: 60%; }
th, td { padding: .3em .8em; border-bottom: 1px solid #ccc; text-align: right; }
th:first-child, td:first-child { text-align: left; }
tr.failing td { background: #f7c9c9; font-weight: bold; }
tr.silent td { background: #fbe9b7; }
tr.idle td { color: #777; }
figure { display: inline-block; margin: 0 2em 0 0; }
figcaption { font-size: .9em; } .top { color: #555; }
svg rect.frame { fill: #fff; stroke: #bbb; }
svg rect.bar { fill: #3a6ea5; } svg rect.bar.errors { fill: #c0392b; }
svg text { font-size: 12px; fill: #555; }
footer { color: #666; font-size: .8em; }
)css";

} // namespace

// The order of the checks is the order of urgency. A failed station is Failing however long ago
// that was, and a connected one can still be Silent. Without a last lookup or a mean gap there is
// nothing to measure silence by, so only the open connections decide.
StationState stationState(const StationFigures &station, qint64 nowMs) {
    if (station.lastFailed)
        return StationState::Failing;
    if (station.lastLookupMs > 0 && station.meanGapMs > 0 &&
        nowMs - station.lastLookupMs > std::max(SilentAtLeastMs, SilentFactor * station.meanGapMs))
        return StationState::Silent;
    return station.connections > 0 ? StationState::Ok : StationState::Idle;
}

QByteArray statusPage(const StatusSources &s) {
    const RequestFigures &f = s.requests;
    QString html = QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-Hant\"><head>"
                                  "<meta charset=\"utf-8\">"
                                  "<meta http-equiv=\"refresh\" content=\"%1\">"
                                  "<title>Tessel 應用伺服器 Application server</title>"
                                  "<style>%2</style></head><body>")
                       .arg(RefreshSeconds)
                       .arg(QString::fromUtf8(Style));

    // While the database state carries no valid time of its own, the server's start stands in for
    // it.
    const QString since = s.database.since.isValid()
                              ? timeText(s.database.since.toMSecsSinceEpoch(), s.nowMs)
                              : timeText(s.startMs, s.nowMs);
    html += QStringLiteral("<h1>Tessel 應用伺服器 Application server</h1>"
                           "<p id=\"server\" class=\"server %1\">伺服器運作中 Server running · "
                           "資料庫 Database (%2): <b id=\"database\">%3</b> 自 since %4 · "
                           "已連線工站 Stations connected: <b id=\"connected\">%5</b></p>")
                .arg(s.database.reachable ? QStringLiteral("up") : QStringLiteral("down"),
                     escaped(s.dialect),
                     s.database.reachable ? QStringLiteral("可連線 reachable")
                                          : QStringLiteral("無法連線 unreachable"),
                     since)
                .arg(f.stationsConnected());

    html += QStringLiteral(
        "<table id=\"stations\"><thead><tr><th>工站 Station</th><th>連線起始 Connected since</th>"
        "<th>今日查詢 Lookups today</th><th>查無資料 No row</th><th>錯誤 Errors</th>"
        "<th>最後查詢 Last lookup</th><th>狀態 State</th></tr></thead><tbody>");
    QStringList hosts = f.stations().keys();
    // Sorted so that rows keep their places from one reload to the next. The order is that of
    // text: line10 comes before line2.
    std::sort(hosts.begin(), hosts.end());
    // The local date as a day number. A station's lookupsToday belongs to the day stored beside
    // it, so a count left from an earlier day is shown as 0.
    const qint64 today = QDateTime::fromMSecsSinceEpoch(s.nowMs).date().toJulianDay();
    for (const QString &host : hosts) {
        const StationFigures &station = f.stations()[host];
        const StationState state = stationState(station, s.nowMs);
        html +=
            QStringLiteral("<tr class=\"station %1\" data-station=\"%2\"><td>%2</td>"
                           "<td class=\"since\">%3</td><td class=\"today\">%4</td>"
                           "<td class=\"norow\">%5</td><td class=\"errors\">%6</td>"
                           "<td class=\"last\">%7</td><td class=\"state\">%8</td></tr>")
                .arg(QLatin1String(stateClass(state)), escaped(host),
                     timeText(station.connectedSinceMs, s.nowMs))
                .arg(station.day == today ? station.lookupsToday : 0)
                .arg(station.noRows)
                .arg(station.errors)
                .arg(timeText(station.lastLookupMs, s.nowMs), QString::fromUtf8(stateText(state)));
    }
    if (hosts.isEmpty())
        html += QStringLiteral("<tr><td colspan=\"7\">尚無工站 No station yet</td></tr>");
    html += QStringLiteral("</tbody></table>");

    // Both charts draw from this one list, so their bars stand for the same minutes.
    const QList<MinuteFigures> hour = f.lastHour(s.nowMs);
    html += QStringLiteral("<section id=\"hour\">");
    // chart() takes a plain function pointer, so these lambdas must not capture anything.
    html += chart(
        hour, s.nowMs, "每分鐘查詢 Lookups per minute, last hour", "rate",
        [](const MinuteFigures &m) { return double(m.lookups); }, "/min");
    html += chart(
        hour, s.nowMs, "平均延遲 Mean latency, last hour", "latency",
        [](const MinuteFigures &m) {
            // Seconds summed over the minute become a mean in milliseconds: 1.5 s over 30 lookups
            // gives 50. A minute without lookups counts as 0, which avoids dividing by zero and
            // draws a bar of no height.
            return m.lookups > 0 ? m.sumSeconds * 1000 / m.lookups : 0.0;
        },
        "ms");
    html += QStringLiteral("</section><footer>tessel-apserver %1 · %2</footer></body></html>\n")
                .arg(escaped(s.version), QDateTime::fromMSecsSinceEpoch(s.nowMs).toString(
                                             QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // Must stay UTF-8 to match the charset declared in the head.
    return html.toUtf8();
}

} // namespace apserver
