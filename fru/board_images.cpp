#include "fru/board_images.h"

#include "fru/fru_image.h"

#include <QHash>
#include <QSet>

namespace {

const QString SerialKey = QStringLiteral("board.serial_number");

// The serial names the image file, so it must not lead out of the output
// folder or be refused by Windows, where images may be copied to a writer.
QString fileNameProblem(const QString &serial) {
    if (serial.isEmpty())
        return QStringLiteral("empty: the image file is named after the board serial");
    if (serial == QLatin1String(".") || serial == QLatin1String(".."))
        return QStringLiteral("\"%1\" cannot name an image file").arg(serial);
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    for (QChar c : serial) {
        if (forbidden.contains(c))
            return QStringLiteral("\"%1\" cannot be part of an image file name").arg(c);
    }
    return QString();
}

// Where two blocks of the same serial differ, as a problem on the later one
// that refuses that board; none when they agree. Such a board is one the plant
// recorded twice (moved between two assemblies): its data, not the file, is
// at fault, so the file's other boards still get their images.
bool sameBoard(const VpdBlock &earlier, const VpdBlock &later, Problems &problems) {
    const QString serial = later.value(SerialKey);
    if (earlier.kind != later.kind) {
        problems << Problem{later.field(SerialKey).line, SerialKey,
                            QStringLiteral("%1 is also the serial of the %2 block on line %3")
                                .arg(serial, titleOf(earlier.kind))
                                .arg(earlier.line),
                            serial};
        return false;
    }
    for (const VpdField &field : later.fields) {
        const VpdField &other = earlier.field(field.key);
        if (field.value != other.value) {
            problems << Problem{field.line, field.key,
                                QStringLiteral("board %1 is listed twice and its %2 differs from "
                                               "line %3: one image cannot hold both")
                                    .arg(serial, field.key)
                                    .arg(other.line),
                                serial};
            return false;
        }
    }
    return true;
}

} // namespace

QList<BoardImage> boardImages(const QList<VpdBlock> &blocks, const EncodeOptions &options,
                              Problems &problems, Problems &warnings) {
    QList<BoardImage> images;
    QHash<QString, const VpdBlock *> bySerial;
    QSet<QString> refused;
    for (const VpdBlock &block : blocks) {
        if (block.kind == BlockKind::Others)
            continue;
        const VpdField &serial = block.field(SerialKey);
        const QString nameProblem = fileNameProblem(serial.value);
        if (!nameProblem.isEmpty()) {
            problems << Problem{serial.line, serial.key, nameProblem};
            continue;
        }
        if (const VpdBlock *earlier = bySerial.value(serial.value)) {
            if (!refused.contains(serial.value) && !sameBoard(*earlier, block, problems))
                refused.insert(serial.value);
            continue;
        }
        bySerial.insert(serial.value, &block);
        images << BoardImage{serial.value, block.kind,
                             fruImage(block, options, problems, warnings)};
    }
    images.removeIf([&](const BoardImage &image) { return refused.contains(image.serial); });
    return images;
}

QStringList imageSerials(const QList<VpdBlock> &blocks) {
    QStringList serials;
    for (const VpdBlock &block : blocks) {
        const QString serial = block.kind == BlockKind::Others ? QString() : block.value(SerialKey);
        if (fileNameProblem(serial).isEmpty() && !serials.contains(serial))
            serials << serial;
    }
    return serials;
}
