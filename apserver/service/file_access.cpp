#include "apserver/service/file_access.h"

#include <QFile>
#include <cerrno>
#include <cstdio>

#ifdef Q_OS_WIN
#include <QtGlobal>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace apserver {

QString processUserName() {
#ifdef Q_OS_WIN
    return qEnvironmentVariable("USERNAME");
#else
    const passwd *user = getpwuid(geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(geteuid());
#endif
}

int fileReadError(const QString &path) {
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file)
        return errno;
    std::fclose(file);
    return 0;
}

} // namespace apserver
