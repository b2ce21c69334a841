#pragma once
// Writing the images: each one atomically, and none when one cannot be
// written.

#include "fru/board_images.h"

#include <QStringList>

// Writes DIR/<serial>.bin for every image, creating DIR. Returns the paths
// written; on failure none is left behind but those already renamed into
// place, and error says why.
QStringList writeImageFiles(const QString &dir, const QList<BoardImage> &images, QString &error);
