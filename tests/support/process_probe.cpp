#include "tests/support/process_probe.h"

#ifdef Q_OS_WIN

qint64 residentKiB(qint64) {
    return -1;
}
qint64 peakResidentKiB(qint64) {
    return -1;
}
qint64 minorFaults(qint64) {
    return -1;
}
qint64 cpuMilliseconds(qint64) {
    return -1;
}
int openSocketCount(qint64) {
    return -1;
}
bool raiseOwnOpenFileLimit(int) {
    return true;
}

#else

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <sys/resource.h>
#include <unistd.h>

namespace {

qint64 statusKiB(qint64 pid, const char *field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The fields of /proc/<pid>/stat after the command name, which may hold
// blanks: counted from its closing parenthesis, the state first.
QList<QByteArray> statFields(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ');
}

} // namespace

qint64 residentKiB(qint64 pid) {
    return statusKiB(pid, "VmRSS");
}

qint64 peakResidentKiB(qint64 pid) {
    return statusKiB(pid, "VmHWM");
}

qint64 minorFaults(qint64 pid) {
    const QList<QByteArray> fields = statFields(pid);
    // minflt is the 10th field of the line.
    return fields.size() > 7 ? fields.at(7).toLongLong() : -1;
}

qint64 cpuMilliseconds(qint64 pid) {
    const QList<QByteArray> fields = statFields(pid);
    // utime and stime are the 14th and 15th fields of the line, in clock ticks.
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

int openSocketCount(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    int sockets = 0;
    const QFileInfoList entries =
        fds.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &fd : entries)
        sockets += fd.symLinkTarget().startsWith(QLatin1String("socket:")) ? 1 : 0;
    return sockets;
}

bool raiseOwnOpenFileLimit(int wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= rlim_t(wanted))
        return true;
    if (limit.rlim_max < rlim_t(wanted))
        return false;
    limit.rlim_cur = rlim_t(wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

#endif
