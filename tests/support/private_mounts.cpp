/*
 * Lets a Linux test mount, remount and detach small file systems without being root, by moving the
 * process into namespaces of its own. enterOwnMountNamespace() comes first, since it brings the
 * rights the mount calls need. On Windows the functions just return false.
 */
#include "tests/support/private_mounts.h"

#include <QFile>

#ifdef Q_OS_WIN

bool enterOwnMountNamespace() {
    return false;
}
bool enterOwnUserNamespace(int) {
    return false;
}
bool mountSmallFileSystem(const QString &, int) {
    return false;
}
bool remountReadOnly(const QString &, bool) {
    return false;
}
bool unmountFileSystem(const QString &) {
    return false;
}

#else

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool writeProcFile(const char *path, const QByteArray &text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel accepts an id map only as one single write, so a short write counts as failure.
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

} // namespace

bool enterOwnUserNamespace(int otherNamespaces) {
    // Read before unshare(): afterwards the ids have no mapping yet and would read as the overflow
    // id.
    const QByteArray uid = QByteArray::number(geteuid());
    const QByteArray gid = QByteArray::number(getegid());
    if (unshare(CLONE_NEWUSER | otherNamespaces) != 0)
        return false;
    // Without this the kernel refuses an unprivileged process its gid_map.
    writeProcFile("/proc/self/setgroups", "deny");
    // For user 1000 the line is "0 1000 1": one id, root inside and 1000 outside.
    return writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") &&
           writeProcFile("/proc/self/gid_map", "0 " + gid + " 1");
}

bool enterOwnMountNamespace() {
    // The user namespace keeps root's mounts inside this process and its
    // children.
    if (!enterOwnUserNamespace(CLONE_NEWNS))
        return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mountSmallFileSystem(const QString &path, int sizeKiB) {
    const QByteArray options = "size=" + QByteArray::number(sizeKiB) + "k,mode=0777";
    return mount("tessel-test", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                 options.constData()) == 0;
}

bool remountReadOnly(const QString &path, bool readOnly) {
    // A remount sets the flags anew, so those of the first mount are repeated.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (readOnly)
        flags |= MS_RDONLY;
    return mount(nullptr, QFile::encodeName(path).constData(), nullptr, flags, nullptr) == 0;
}

bool unmountFileSystem(const QString &path) {
    // MNT_DETACH takes the mount out of the tree even while files on it are open.
    return umount2(QFile::encodeName(path).constData(), MNT_DETACH) == 0;
}

#endif
