/*
 * Builds a locale with the localedef program in a temporary folder and points this process at it
 * through environment variables. generate() has to succeed first; a LocaleEnvironment then sets
 * the variables, and its destructor restores them.
 */
#include "tests/support/generated_locales.h"

#include <QFileInfo>
#include <QProcess>

bool GeneratedLocales::generate(const QString &name) {
    // The name is cut at the first dot: zh_TW.BIG5 gives the source zh_TW and the charmap BIG5.
    const QString source = name.section(QLatin1Char('.'), 0, 0);
    const QString charmap = name.section(QLatin1Char('.'), 1);
    QProcess localedef;
    localedef.setProcessChannelMode(QProcess::MergedChannels);
    localedef.start(
        QStringLiteral("localedef"),
        {QStringLiteral("-i"), source, QStringLiteral("-f"), charmap, dir_.filePath(name)});
    localedef.waitForFinished(60000);
    // localedef exits non-zero on mere warnings; the written locale decides.
    if (QFileInfo::exists(dir_.filePath(name + QStringLiteral("/LC_CTYPE"))))
        return true;
    error_ = QStringLiteral("localedef %1 (needs the locales package): %2 %3")
                 .arg(name, localedef.errorString(), QString::fromLocal8Bit(localedef.readAll()));
    return false;
}

LocaleEnvironment::LocaleEnvironment(const GeneratedLocales &locales, const QString &name)
    : saved_{{"LOCPATH", qEnvironmentVariableIsSet("LOCPATH"), qgetenv("LOCPATH")},
             {"LC_ALL", qEnvironmentVariableIsSet("LC_ALL"), qgetenv("LC_ALL")}} {
    qputenv("LOCPATH", locales.path().toLocal8Bit());
    qputenv("LC_ALL", name.toLocal8Bit());
}

LocaleEnvironment::~LocaleEnvironment() {
    for (const Saved &saved : saved_) {
        // An unset variable and an empty one both read as empty bytes, so the flag decides whether
        // to restore or remove it.
        if (saved.set)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}
