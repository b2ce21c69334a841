#include "tests/support/private_network.h"
#include "tests/support/private_mounts.h"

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
    if (!enterOwnUserNamespace(CLONE_NEWNET))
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
