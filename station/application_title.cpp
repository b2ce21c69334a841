#include "station/application_title.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString applicationTitle(const QString &executablePath) {
    // Windows paths use '\', which QFileInfo does not split on elsewhere.
    const QString fileName = QFileInfo(QDir::fromNativeSeparators(executablePath)).fileName();
    const QString stem = fileName.left(fileName.indexOf(QLatin1Char('.')));
    if (stem.isEmpty())
        return stem;
    return stem.left(1) + stem.mid(1).toLower();
}

QString applicationTitle() {
    return applicationTitle(QCoreApplication::applicationFilePath());
}
