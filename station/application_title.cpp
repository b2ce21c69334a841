/*
 * Derives the program's caption from the path of its executable.
 */
#include "station/application_title.h"

#include <QCoreApplication>
#include <QFileInfo>

QString applicationTitle(const QString &executablePath) {
    const QString fileName = QFileInfo(executablePath).fileName();
    // Without a dot indexOf() gives -1, and left(-1) keeps the whole name.
    const QString stem = fileName.left(fileName.indexOf(QLatin1Char('.')));
    if (stem.isEmpty())
        return stem;
    return stem.left(1) + stem.mid(1).toLower();
}

QString applicationTitle() {
    return applicationTitle(QCoreApplication::applicationFilePath());
}
