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
#include <cstring>
#include <spawn.h>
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

// This scan's VPD.TXT in a file of its own; its full, native path, empty
// when a step failed.
QString copyOfVpd() {
    removeStaleCopies();
    QFile vpd(QStringLiteral("VPD.TXT"));
    if (!vpd.open(QIODevice::ReadOnly) || !QDir().mkpath(QString::fromLatin1(CopyFolder)))
        return {};
    QTemporaryFile copy(
        QDir(QString::fromLatin1(CopyFolder)).absoluteFilePath(QStringLiteral("VPD-XXXXXX.TXT")));
    copy.setAutoRemove(false);
    if (!copy.open())
        return {};
    const QByteArray bytes = vpd.readAll();
    if (copy.write(bytes) != bytes.size() || !copy.flush()) {
        copy.remove();
        return {};
    }
    copy.close();
    return QDir::toNativeSeparators(copy.fileName());
}

} // namespace

#ifdef Q_OS_WIN

void startSendBat() {
    // "cmd /c send.bat" in a console window of its own, shown (SW_SHOW); cmd
    // from the system folder, so that no cmd.exe in the working directory or
    // on PATH is run instead. No handle is inherited: its standard handles
    // are those of its new console.
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return;
    std::wstring command = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c send.bat";

    const QString copy = copyOfVpd();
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

void startSendBat() {
    // posix_spawn rather than QProcess::startDetached: a fork copies the
    // station's page tables, which costs several times a whole scan, while
    // glibc's posix_spawn shares the address space until the exec. A fixed
    // interpreter path, so PATH cannot choose the shell; the child runs in
    // the working directory, where VPD.TXT lies, in a session of its own,
    // with the station's own input and output.
    const QString copy = copyOfVpd();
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

    // Nobody looks at the outcome, but someone must reap the child: a thread
    // that waits for this one pid, so no zombie stays and no SIGCHLD handler
    // steals the exit of QProcess's children elsewhere. It then removes the
    // copy.
    if (failed) {
        if (!copy.isEmpty())
            ::unlink(copyPath.constData());
        return;
    }
    std::thread([pid, copyPath] {
        waitpid(pid, nullptr, 0);
        if (!copyPath.isEmpty())
            ::unlink(copyPath.constData());
    }).detach();
}

#endif
