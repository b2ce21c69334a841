#include "fru/board_images.h"

#include "fru/fru_image.h"

#include <QHash>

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

// Where two blocks of the same serial differ, as a problem on the later one;
// no problem when they agree.
void checkSameBoard(const VpdBlock &earlier, const VpdBlock &later, Problems &problems) {
    if (earlier.kind != later.kind) {
        problems << Problem{later.field(SerialKey).line, SerialKey,
                            QStringLiteral("%1 is also the serial of the %2 block on line %3")
                                .arg(later.value(SerialKey), titleOf(earlier.kind))
                                .arg(earlier.line)};
        return;
    }
    for (const VpdField &field : later.fields) {
        const VpdField &other = earlier.field(field.key);
        if (field.value != other.value) {
            problems << Problem{field.line, field.key,
                                QStringLiteral("board %1 is listed twice and its %2 differs from "
                                               "line %3: one image cannot hold both")
                                    .arg(later.value(SerialKey), field.key)
                                    .arg(other.line)};
            return;
        }
    }
}

} // namespace

QList<BoardImage> boardImages(const QList<VpdBlock> &blocks, const EncodeOptions &options,
                              Problems &problems, Problems &warnings) {
    QList<BoardImage> images;
    QHash<QString, const VpdBlock *> bySerial;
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
            checkSameBoard(*earlier, block, problems);
            continue;
        }
        bySerial.insert(serial.value, &block);
        images << BoardImage{serial.value, block.kind,
                             fruImage(block, options, problems, warnings)};
    }
    return images;
}
