/*
 * Puts board images on disk in two passes and deletes stale ones by serial. Writing first fills a
 * QSaveFile per image, then commits them in order, so a failure in the first pass leaves the
 * folder's existing images as they were. Both functions build the same <serial>.bin path and must
 * keep doing so, or a refused board's old image would not be found.
 */
#include "fru/image_files.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <memory>
#include <vector>

QStringList writeImageFiles(const QString &dir, const QList<BoardImage> &images, QString &error) {
    if (!QDir().mkpath(dir)) {
        error = QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(dir));
        return {};
    }
    // Every image is written to its temporary file first, so a full disk
    // leaves no image behind; the renames come last.
    std::vector<std::unique_ptr<QSaveFile>> files;
    for (const BoardImage &image : images) {
        // The serial is used as a file name unchecked here; boardImages has already turned away
        // those with separators or other forbidden characters.
        auto file = std::make_unique<QSaveFile>(QDir(dir).filePath(image.serial + ".bin"));
        if (!file->open(QIODevice::WriteOnly) || file->write(image.bytes) != image.bytes.size()) {
            error = QStringLiteral("cannot write %1: %2")
                        .arg(QDir::toNativeSeparators(file->fileName()), file->errorString());
            return {}; // the QSaveFiles drop their temporary files
        }
        files.push_back(std::move(file));
    }
    QStringList written;
    // Commits follow the order of images, so the returned paths match its first entries even when
    // a commit fails; main pairs the two by index.
    for (const auto &file : files) {
        if (!file->commit()) {
            error = QStringLiteral("cannot write %1: %2")
                        .arg(QDir::toNativeSeparators(file->fileName()), file->errorString());
            return written;
        }
        written << file->fileName();
    }
    return written;
}

QStringList removeImageFiles(const QString &dir, const QStringList &serials) {
    QStringList lines;
    for (const QString &serial : serials) {
        QFile image(QDir(dir).filePath(serial + ".bin"));
        // A board without an earlier image is the normal case and gives no line.
        if (!image.exists())
            continue;
        const QString name = QDir::toNativeSeparators(image.fileName());
        if (image.remove()) {
            lines << QStringLiteral("removed the earlier image %1 of board %2").arg(name, serial);
        } else {
            lines << QStringLiteral("cannot remove the earlier image %1 of board %2: %3")
                         .arg(name, serial, image.errorString());
        }
    }
    return lines;
}
