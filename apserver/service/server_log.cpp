#include "apserver/service/server_log.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QStringList>
#include <cstdio>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace apserver {

namespace {

void writeOut(const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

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

} // namespace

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

void holdLogLine(const QString &line, LogPriority priority) {
    HeldLines &lines = held();
    QMutexLocker lock(&lines.mutex);
    appendLine(lines.bytes, line, priority);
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
