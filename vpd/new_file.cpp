/*
 * Writes a byte array out as a whole file, with one version for Windows and one for POSIX. Both
 * truncate on opening, loop until every byte is taken, and check the close as well. A failure
 * after the open deletes the file, so the earlier content of that name is gone too.
 */
#include "vpd/new_file.h"

#include "error/error.h"
#include "vpd/file_error.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
// Not raise(), which <signal.h> declares (Windows' headers include it).
[[noreturn]] void raiseFileError(int code) {
    throw Error(QStringLiteral("EInOutError"), fileErrorText(code));
}
} // namespace

#ifdef Q_OS_WIN

void writeNewFile(const QString &path, const QByteArray &bytes) {
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        raiseFileError(int(GetLastError()));
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, DWORD(left), &written, nullptr)) {
            // Saved first, because the cleanup calls below may set a last error of their own.
            const int code = int(GetLastError());
            CloseHandle(file);
            DeleteFileW(reinterpret_cast<const wchar_t *>(path.utf16()));
            raiseFileError(code);
        }
        data += written;
        left -= written;
    }
    if (!CloseHandle(file)) {
        const int code = int(GetLastError());
        DeleteFileW(reinterpret_cast<const wchar_t *>(path.utf16()));
        raiseFileError(code);
    }
}

#else

void writeNewFile(const QString &path, const QByteArray &bytes) {
    const QByteArray name = QFile::encodeName(path);
    // POSIX has no share modes: other programs may open it as they like.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        raiseFileError(errno);
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        // A signal came before any byte was written, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            const int code = written < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(name.constData());
            raiseFileError(code);
        }
        // A write may take only part: if 60 of 100 bytes go out, the next pass starts at byte 60
        // with 40 left.
        data += written;
        left -= written;
    }
    // Closing can report a delayed write error. EINTR counts as closed, since Linux has already
    // released the descriptor by then.
    if (::close(fd) != 0 && errno != EINTR) {
        const int code = errno;
        ::unlink(name.constData());
        raiseFileError(code);
    }
}

#endif
