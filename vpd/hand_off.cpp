#include "vpd/hand_off.h"

#include <QtGlobal> // Q_OS_WIN

#ifdef Q_OS_WIN
#include <QDir>
#include <QProcess>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;
#endif

void startSendBat() {
#ifdef Q_OS_WIN
    // "cmd /c send.bat" in a console window of its own, shown (SW_SHOW).
    QProcess process;
    process.setWorkingDirectory(QDir::currentPath());
    process.setProgram(QStringLiteral("cmd.exe"));
    process.setNativeArguments(QStringLiteral("/c send.bat"));
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        args->flags &= ~DWORD(CREATE_NO_WINDOW);
        args->flags |= CREATE_NEW_CONSOLE;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_SHOW;
    });
    process.startDetached();
#else
    // posix_spawn rather than QProcess::startDetached: a fork copies the
    // station's page tables, which costs several times a whole scan, while
    // glibc's posix_spawn shares the address space until the exec. A fixed
    // interpreter path, so PATH cannot choose the shell; the child runs in
    // the working directory, where VPD.TXT lies, in a session of its own,
    // with no input and the station's own output.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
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

    // Nobody looks at the outcome, but someone must reap the child: a thread
    // that waits for this one pid, so no zombie stays and no SIGCHLD handler
    // steals the exit of QProcess's children elsewhere.
    if (!failed)
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
#endif
}
