#pragma once

#include <QByteArray>
#include <QString>

// Creates the file (replacing one of the same name), writes the bytes and
// closes it. While it is open other programs may read it but not write it.
// On any failure the handle is closed, the partial file removed, and an
// Error "EInOutError" with the platform's file error text thrown.
void writeNewFile(const QString &path, const QByteArray &bytes);
