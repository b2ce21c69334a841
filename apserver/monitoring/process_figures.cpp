#include "apserver/monitoring/process_figures.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace apserver {

#ifdef Q_OS_LINUX
namespace {

// The fields of /proc/self/stat after the command's name, which may hold
// spaces; fields[0] is the state (field 3 of proc(5)).
QList<QByteArray> statFields() {
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.readAll();
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return {};
    return stat.mid(end + 2).trimmed().split(' ');
}

// Seconds since the epoch at which the machine started.
double bootSeconds() {
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toDouble();
    }
    return 0;
}

} // namespace

ProcessFigures readProcessFigures() {
    ProcessFigures f;
    const QList<QByteArray> fields = statFields();
    // utime 14, stime 15, starttime 22, vsize 23, rss 24 (in proc(5)'s count).
    if (fields.size() < 22)
        return f;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const double page = double(::sysconf(_SC_PAGESIZE));
    f.cpuSeconds = (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks;
    f.startSeconds = bootSeconds() + fields.at(19).toDouble() / ticks;
    f.virtualBytes = fields.at(20).toDouble();
    f.residentBytes = fields.at(21).toDouble() * page;
    f.openDescriptors =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        f.maxDescriptors = double(limit.rlim_cur);
    f.known = true;
    return f;
}
#else
ProcessFigures readProcessFigures() {
    return {};
}
#endif

} // namespace apserver
