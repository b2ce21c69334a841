#include "apserver/request_log.h"

#include <QDateTime>
#include <QMutex>
#include <QStringList>
#include <cstdio>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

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
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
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

void writeOut(const QByteArray &bytes);

// systemd names the journal stream it gave a service in JOURNAL_STREAM
// ("device:inode"); only a standard error that is that stream gets the
// "<N>" priority prefixes of sd-daemon(3), which the journal takes off.
bool writesToJournal() {
#ifdef Q_OS_WIN
    return false;
#else
    static const bool journal = [] {
        const QList<QByteArray> ids = qgetenv("JOURNAL_STREAM").split(':');
        struct stat status = {};
        return ids.size() == 2 && fstat(STDERR_FILENO, &status) == 0 &&
               ids[0].toULongLong() == quint64(status.st_dev) &&
               ids[1].toULongLong() == quint64(status.st_ino);
    }();
    return journal;
#endif
}

void appendLine(QByteArray &bytes, const QString &line, LogPriority priority) {
    if (writesToJournal()) {
        bytes += '<';
        bytes += char('0' + int(priority));
        bytes += '>';
    }
    bytes += line.toUtf8();
    bytes += '\n';
}

struct HeldLines {
    // Whatever a way out of the process leaves behind still gets out.
    ~HeldLines() {
        if (!bytes.isEmpty())
            writeOut(bytes);
    }
    QMutex mutex;
    QByteArray bytes;
};

HeldLines &held() {
    static HeldLines lines;
    return lines;
}

// Flushed without waiting for a quiet moment past this size.
constexpr qsizetype MaxHeldBytes = 64 * 1024;

void writeOut(const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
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

QString oneLine(const QString &text) {
    QStringList parts;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString part = line.trimmed();
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(QLatin1String("; "));
}

void writeLogLine(const QString &line, LogPriority priority) {
    HeldLines &lines = held();
    QMutexLocker lock(&lines.mutex);
    appendLine(lines.bytes, oneLine(line), priority);
    writeOut(lines.bytes);
    lines.bytes.clear();
}

void holdLogLine(const RequestLogEntry &entry) {
    const QString line = requestLogLine(entry);
    HeldLines &lines = held();
    QMutexLocker lock(&lines.mutex);
    appendLine(lines.bytes, line, entry.error.isEmpty() ? LogPriority::Info : LogPriority::Error);
    if (lines.bytes.size() >= MaxHeldBytes) {
        writeOut(lines.bytes);
        lines.bytes.clear();
    }
}

void flushLog() {
    HeldLines &lines = held();
    QMutexLocker lock(&lines.mutex);
    if (lines.bytes.isEmpty())
        return;
    writeOut(lines.bytes);
    lines.bytes.clear();
}

} // namespace apserver
