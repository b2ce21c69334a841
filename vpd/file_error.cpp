/*
 * Maps a system error number to the short text the operator sees. One switch is compiled with
 * either Windows codes or errno values, and several codes share a text, so the number itself
 * survives only in the default case. It reads no global error state, so callers must save the code
 * before another call overwrites it.
 */
#include "vpd/file_error.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

QString fileErrorText(int code) {
    switch (code) {
#ifdef Q_OS_WIN
    case ERROR_FILE_NOT_FOUND:
        return QStringLiteral("File not found");
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return QStringLiteral("Invalid filename");
    case ERROR_TOO_MANY_OPEN_FILES:
        return QStringLiteral("Too many open files");
    case ERROR_ACCESS_DENIED:
        return QStringLiteral("File access denied");
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return QStringLiteral("Disk full");
#else
    case ENOENT:
        return QStringLiteral("File not found");
    // ENOTDIR means that a folder part of the path is not a folder.
    case ENOTDIR:
    case ENAMETOOLONG:
    case EILSEQ:
        return QStringLiteral("Invalid filename");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("Too many open files");
    // Windows answers "access denied" for a directory, a read-only file or
    // volume, and a file that may not be changed.
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return QStringLiteral("File access denied");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Disk full");
#endif
    // On Linux EIO, which is 5, lands here and gives "I/O error 5".
    default:
        return QStringLiteral("I/O error %1").arg(code);
    }
}
