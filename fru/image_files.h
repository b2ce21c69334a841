#pragma once
// Writing the images: each one atomically, and none when one cannot be
// written; removing those of refused boards.

#include "fru/board_images.h"

#include <QStringList>

// Writes DIR/<serial>.bin for every image, creating DIR. Returns the paths
// written; on failure none is left behind but those already renamed into
// place, and error says why.
QStringList writeImageFiles(const QString &dir, const QList<BoardImage> &images, QString &error);

// Removes DIR/<serial>.bin of each board refused, so that no writer
// programs an earlier scan's image of it. Returns a line for standard error
// for each image removed or that could not be removed.
QStringList removeImageFiles(const QString &dir, const QStringList &serials);
