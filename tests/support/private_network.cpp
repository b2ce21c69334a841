#include "tests/support/private_network.h"

#include <QtGlobal> // Q_OS_WIN

#ifdef Q_OS_WIN

bool enterOwnNetworkNamespace(const QStringList &) {
    return false;
}

#else

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

bool writeProcFile(const char *path, const QByteArray &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// iproute2's ip with these arguments; true when it exits with 0.
bool ip(QList<QByteArray> args) {
    args.prepend("ip");
    std::vector<char *> argv;
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool enterOwnNetworkNamespace(const QStringList &addresses) {
    // A user namespace too, so that this works without privileges.
    const QByteArray uid = QByteArray::number(geteuid());
    const QByteArray gid = QByteArray::number(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1"))
        return false;
    if (!ip({"link", "set", "lo", "up"}))
        return false;
    for (const QString &address : addresses) {
        const bool v6 = address.contains(QLatin1Char(':'));
        const QByteArray prefix = address.toLatin1() + (v6 ? "/128" : "/32");
        if (!ip({v6 ? "-6" : "-4", "addr", "add", prefix, "dev", "lo"}))
            return false;
    }
    return true;
}

#endif
