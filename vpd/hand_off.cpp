#include "vpd/hand_off.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <thread>

#ifdef Q_OS_WIN
#include <QProcessEnvironment>
#include <string>
#include <windows.h>
#else
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;
#endif

namespace {

const char CopyFolder[] = "sending";
const char CopyVariable[] = "TESSEL_VPD";

// Copies a station left when it ended before their send.bat; once a run, as
// a send.bat may still be reading one.
void removeStaleCopies() {
    static bool done = false;
    if (done)
        return;
    done = true;
    const QDateTime dayAgo = QDateTime::currentDateTimeUtc().addDays(-1);
    QDir folder(QString::fromLatin1(CopyFolder));
    for (const QFileInfo &copy : folder.entryInfoList({QStringLiteral("VPD-*.TXT")}, QDir::Files))
        if (copy.lastModified().toUTC() < dayAgo)
            QFile::remove(copy.filePath());
}

// This scan's VPD.TXT, given as the bytes just written to it, in a file of
// its own; its full, native path, empty when a step failed.
QString copyOfVpd(const QByteArray &vpdBytes) {
    removeStaleCopies();
    if (!QDir().mkpath(QString::fromLatin1(CopyFolder)))
        return {};
    QTemporaryFile copy(
        QDir(QString::fromLatin1(CopyFolder)).absoluteFilePath(QStringLiteral("VPD-XXXXXX.TXT")));
    copy.setAutoRemove(false);
    if (!copy.open())
        return {};
    if (copy.write(vpdBytes) != vpdBytes.size() || !copy.flush()) {
        copy.remove();
        return {};
    }
    copy.close();
    return QDir::toNativeSeparators(copy.fileName());
}

} // namespace

#ifdef Q_OS_WIN

void startSendBat(const QByteArray &vpdBytes) {
    // "cmd /c send.bat" in a console window of its own, shown (SW_SHOW); cmd
    // from the system folder, so that no cmd.exe in the working directory or
    // on PATH is run instead. No handle is inherited: its standard handles
    // are those of its new console.
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return;
    std::wstring command = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c send.bat";

    const QString copy = copyOfVpd(vpdBytes);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(CopyVariable));
    if (!copy.isEmpty())
        environment.insert(QString::fromLatin1(CopyVariable), copy);
    // Sorted by name, as CreateProcess wants it: the keys come so.
    std::wstring block;
    for (const QString &name : environment.keys())
        block += (name + QLatin1Char('=') + environment.value(name)).toStdWString() + L'\0';
    block += L'\0';

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                        &startup, &process)) {
        if (!copy.isEmpty())
            QFile::remove(copy);
        return;
    }
    CloseHandle(process.hThread);
    // The copy goes when send.bat has ended.
    std::thread([handle = process.hProcess, copy] {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
        if (!copy.isEmpty())
            DeleteFileW(reinterpret_cast<const wchar_t *>(copy.utf16()));
    }).detach();
}

#else

namespace {

// Someone must reap each send.bat, or it stays a zombie, and then remove its
// copy. Not a SIGCHLD handler, which would steal the exit of QProcess's
// children elsewhere, and not a thread per send.bat, which costs more than
// the spawn itself: one thread waits on each child's pidfd.
class SendBatReaper {
  public:
    // Null when the thread cannot be had.
    static SendBatReaper *instance() {
        // Never destroyed: its thread outlives main().
        static SendBatReaper *const reaper = new SendBatReaper;
        return reaper->wake_ >= 0 ? reaper : nullptr;
    }

    // False when the child cannot be watched (no pidfd: a kernel before 5.3).
    bool watch(pid_t pid, const QByteArray &copyPath) {
        const int pidfd = pidfd_open(pid, 0);
        if (pidfd < 0)
            return false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            added_.push_back({pid, pidfd, copyPath});
        }
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        return true;
    }

  private:
    struct Child {
        pid_t pid;
        int pidfd;
        QByteArray copyPath;
    };

    SendBatReaper() : wake_(eventfd(0, EFD_CLOEXEC)) {
        if (wake_ >= 0)
            std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<Child> children;
        std::vector<pollfd> polled;
        for (;;) {
            polled.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Child &child : children)
                polled.push_back(pollfd{child.pidfd, POLLIN, 0});
            if (poll(polled.data(), polled.size(), -1) < 0)
                continue; // EINTR
            for (size_t i = children.size(); i-- > 0;) {
                if (!polled[i + 1].revents)
                    continue;
                waitpid(children[i].pid, nullptr, 0);
                ::close(children[i].pidfd);
                if (!children[i].copyPath.isEmpty())
                    ::unlink(children[i].copyPath.constData());
                children.erase(children.begin() + qsizetype(i));
            }
            if (polled[0].revents) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                const std::lock_guard<std::mutex> lock(mutex_);
                children.insert(children.end(), added_.begin(), added_.end());
                added_.clear();
            }
        }
    }

    const int wake_;
    std::mutex mutex_;
    std::vector<Child> added_;
};

} // namespace

void startSendBat(const QByteArray &vpdBytes) {
    // posix_spawn rather than QProcess::startDetached: a fork copies the
    // station's page tables, which costs several times a whole scan, while
    // glibc's posix_spawn shares the address space until the exec. A fixed
    // interpreter path, so PATH cannot choose the shell; the child runs in
    // the working directory, where VPD.TXT lies, in a session of its own,
    // with the station's own input and output.
    const QString copy = copyOfVpd(vpdBytes);
    const QByteArray copyPath = QFile::encodeName(copy);
    const QByteArray setting = QByteArray(CopyVariable) + '=' + copyPath;
    std::vector<char *> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, setting.constData(), std::strlen(CopyVariable) + 1) != 0)
            environment.push_back(*entry);
    }
    if (!copy.isEmpty())
        environment.push_back(const_cast<char *>(setting.constData()));
    environment.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    sigfillset(&mask);
    posix_spawnattr_setsigdefault(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setflags(&attr, flags);

    char *const argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("send.bat"), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], nullptr, &attr, argv, environment.data());
    posix_spawnattr_destroy(&attr);

    if (failed) {
        if (!copy.isEmpty())
            ::unlink(copyPath.constData());
        return;
    }
    SendBatReaper *const reaper = SendBatReaper::instance();
    if (reaper && reaper->watch(pid, copyPath))
        return;
    std::thread([pid, copyPath] {
        waitpid(pid, nullptr, 0);
        if (!copyPath.isEmpty())
            ::unlink(copyPath.constData());
    }).detach();
}

#endif
