/*
 * Builds the log line of a finished request and hands it to the server's log. requestLogLine()
 * puts the local time first, then the peer and the quoted values, and ends with the duration. A
 * non-empty error decides both that the line shows the error instead of the rows and that it is
 * held with Error priority.
 */
#include "apserver/requests/request_line.h"

#include "apserver/service/server_log.h"

#include <QDateTime>
#include <QMutex>

namespace apserver {

namespace {

template <typename Out> void appendQuoted(Out &out, QStringView text, int maxLength) {
    out += QLatin1Char('"');
    for (const QChar c : text.left(maxLength)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("\\n");
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f ||
                   c.category() == QChar::Other_Format) {
            // Two hex digits are the least, not the most: 0x1b becomes \x1b, and U+202E, a format
            // character that reorders displayed text, becomes \x202e.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    // The limit counts characters of the input, so escapes can make the output longer. The dots
    // stand inside the closing quote.
    if (text.size() > maxLength)
        out += QLatin1String("...");
    out += QLatin1Char('"');
}

// The local time to the second changes once a second: formatting it (and
// asking for the time zone) for every request is wasted work.
QString timestamp() {
    static QMutex mutex;
    static qint64 cachedSecond = -1;
    static QString cachedText;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now / 1000;
    QString text;
    {
        // The cached second and its text are shared by all callers and must change together. The
        // text is copied out under the lock, so the milliseconds are added to the caller's own
        // string.
        QMutexLocker lock(&mutex);
        if (second != cachedSecond) {
            cachedText = QDateTime::fromMSecsSinceEpoch(second * 1000)
                             .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
            cachedSecond = second;
        }
        text = cachedText;
    }
    text += QLatin1Char('.');
    text += QString::number(now % 1000).rightJustified(3, QLatin1Char('0'));
    return text;
}

} // namespace

QString requestLogLine(const RequestLogEntry &entry) {
    QString line;
    line.reserve(160 + entry.error.size());
    line += timestamp();
    line += QLatin1Char(' ');
    line += entry.peer;
    line += QLatin1Char(' ');
    appendQuoted(line, entry.provider, 40);
    line += QLatin1String(" serial=");
    // A null serial is written without quotes, which tells it from a serial whose text is "NULL".
    if (entry.serial)
        appendQuoted(line, *entry.serial, 64);
    else
        line += QLatin1String("NULL");
    if (entry.error.isEmpty()) {
        line += QLatin1String(" rows=");
        line += QString::number(entry.rows);
    } else {
        line += QLatin1String(" error=");
        appendQuoted(line, entry.error, 300);
    }
    line += QLatin1String(" ms=");
    line += QString::number(entry.milliseconds);
    return line;
}

void holdRequestLine(const RequestLogEntry &entry) {
    holdLogLine(requestLogLine(entry),
                entry.error.isEmpty() ? LogPriority::Info : LogPriority::Error);
}

} // namespace apserver
