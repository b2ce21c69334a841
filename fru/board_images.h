#pragma once
// The images a VPD.TXT asks for: one per board serial of its Mainboard and
// Backplane blocks, named after that serial.

#include "fru/problem.h"
#include "fru/vpd_blocks.h"

#include <QByteArray>

struct BoardImage {
    QString serial;
    BlockKind kind = BlockKind::Mainboard;
    QByteArray bytes;
};

// An Others block has no board serial and no image. A board listed twice
// gives one image when its blocks agree; when they differ, that board alone
// is refused: a problem naming it, and no image.
QList<BoardImage> boardImages(const QList<VpdBlock> &blocks, const EncodeOptions &options,
                              Problems &problems, Problems &warnings);

// The board serials of the blocks that can name an image file, each once.
QStringList imageSerials(const QList<VpdBlock> &blocks);
