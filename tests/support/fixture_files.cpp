/*
 * Reads and writes the tests' files, each helper with its own way to fail: a missing fixture ends
 * the program, a failed write returns false, and a failed read gives a marker text.
 */
#include "tests/support/fixture_files.h"

#include <QFile>

QString scanFixtureSql() {
    QFile file(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
               QStringLiteral("/tests/scan_fixture.sql"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the scan fixture: %s", qPrintable(file.fileName()));
    return QString::fromUtf8(file.readAll());
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    // Writes are buffered, so without the flush a full disk could go unnoticed here.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
