#pragma once
// VPD.TXT's blocks: a title line ("[Mainboard]", "[Backplane]", none for an
// Others block), "key = value" lines and an empty line; the "[Global]" block
// with the MB and BP flags comes last.

#include "fru/problem.h"

#include <QStringList>

enum class BlockKind { Mainboard, Backplane, Others };

struct VpdField {
    QString key;
    QString value;
    int line = 0;
};

struct VpdBlock {
    BlockKind kind = BlockKind::Others;
    int line = 0; // of the title, or of the first line of an Others block
    QList<VpdField> fields;

    // The field of that key; every key of the block's kind is there once.
    const VpdField &field(const QString &key) const;
    QString value(const QString &key) const { return field(key).value; }
};

QString titleOf(BlockKind kind);

// The Mainboard, Backplane and Others blocks of the decoded lines, each with
// exactly the keys of its kind; anything else is a problem.
QList<VpdBlock> vpdBlocks(const QStringList &lines, Problems &problems);
