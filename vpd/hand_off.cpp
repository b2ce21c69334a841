#include "vpd/hand_off.h"

#include <QtGlobal> // Q_OS_WIN

#ifdef Q_OS_WIN
#include <QFile>
#include <string>
#include <vector>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;
#endif

#ifdef Q_OS_WIN

namespace {

// VPD.TXT as it is now, in a file of the temp folder that Windows deletes
// when its last handle closes; the handle is inheritable and at the file's
// start. INVALID_HANDLE_VALUE when any step fails.
HANDLE vpdSnapshot() {
    QFile vpd(QStringLiteral("VPD.TXT"));
    if (!vpd.open(QIODevice::ReadOnly))
        return INVALID_HANDLE_VALUE;
    const QByteArray bytes = vpd.readAll();
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"vpd", 0, path))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    const HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(path);
        return INVALID_HANDLE_VALUE;
    }
    DWORD written = 0;
    if (!WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) ||
        written != DWORD(bytes.size()) ||
        SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

} // namespace

void startSendBat() {
    // "cmd /c send.bat" in a console window of its own, shown (SW_SHOW); cmd
    // from the system folder, so that no cmd.exe in the working directory or
    // on PATH is run instead.
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return;
    std::wstring command = L"\"" + std::wstring(system, length) + L"\\cmd.exe\" /c send.bat";

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_SHOW;

    // The snapshot is the one handle the child inherits. Its output handles
    // stay NULL, which gives it those of its new console.
    HANDLE snapshot = vpdSnapshot();
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> list(listSize);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    const bool handOver =
        snapshot != INVALID_HANDLE_VALUE &&
        InitializeProcThreadAttributeList(attributes, 1, 0, &listSize) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &snapshot,
                                  sizeof snapshot, nullptr, nullptr);
    if (handOver) {
        startup.lpAttributeList = attributes;
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = snapshot;
    }

    PROCESS_INFORMATION process = {};
    const DWORD flags = CREATE_NEW_CONSOLE | (handOver ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, handOver, flags, nullptr, nullptr,
                       &startup.StartupInfo, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (handOver)
        DeleteProcThreadAttributeList(attributes);
    // The child holds the snapshot now; it is deleted when the child and
    // whatever it started with that input are done with it.
    if (snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(snapshot);
}

#else

void startSendBat() {
    // posix_spawn rather than QProcess::startDetached: a fork copies the
    // station's page tables, which costs several times a whole scan, while
    // glibc's posix_spawn shares the address space until the exec. A fixed
    // interpreter path, so PATH cannot choose the shell; the child runs in
    // the working directory, where VPD.TXT lies, in a session of its own,
    // with this VPD.TXT as its input (/dev/null when it cannot be opened) and
    // the station's own output.
    const int vpd = ::open("VPD.TXT", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (vpd >= 0)
        posix_spawn_file_actions_adddup2(&files, vpd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setflags(&attr, flags);

    char *const argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("send.bat"), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (vpd >= 0)
        ::close(vpd);

    // Nobody looks at the outcome, but someone must reap the child: a thread
    // that waits for this one pid, so no zombie stays and no SIGCHLD handler
    // steals the exit of QProcess's children elsewhere.
    if (!failed)
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

#endif
