/*
 * Cuts the lines into groups at empty lines and titles, then reads each group as a block of one
 * kind and checks its keys against that kind's list. Faults go to the shared problem list and
 * reading carries on, so one pass can report several. A block with missing or refused keys is
 * still returned, so the blocks are complete only if no problem was added. The [Global] flags are
 * checked but not returned, and that block must be the last group.
 */
#include "fru/vpd_blocks.h"

namespace {

const QStringList ProductKeys = {
    QStringLiteral("product.manufacturer"),      QStringLiteral("product.product_name"),
    QStringLiteral("product.part_model_number"), QStringLiteral("product.product_version"),
    QStringLiteral("product.serial_number"),
};

const QStringList BoardKeys = {
    QStringLiteral("board.mfg_date"),     QStringLiteral("board.manufacturer"),
    QStringLiteral("board.product_name"), QStringLiteral("board.serial_number"),
    QStringLiteral("board.part_number"),
};

// The order matters only for the order in which missing keys are reported; a block may give its
// keys in any order.
QStringList keysOf(BlockKind kind) {
    switch (kind) {
    case BlockKind::Mainboard:
        return BoardKeys + QStringList{QStringLiteral("board.sas_address")} + ProductKeys;
    case BlockKind::Backplane:
        return QStringList{QStringLiteral("chassis.type"), QStringLiteral("chassis.part_number"),
                           QStringLiteral("chassis.serial_number")} +
               BoardKeys + ProductKeys;
    case BlockKind::Others:
        break;
    }
    return ProductKeys;
}

const QStringList GlobalKeys = {QStringLiteral("MB"), QStringLiteral("BP")};

// One group of lines between empty lines, numbered from its first line.
struct Group {
    int line = 0;
    QStringList lines;
};

bool isTitle(const QString &line) {
    return line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'));
}

// A title inside a group starts a block of its own, so that one missing
// empty line does not garble the block after it.
QList<Group> groupsOf(const QStringList &lines, Problems &problems) {
    QList<Group> groups;
    Group current;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool endsGroup =
            lines[i].isEmpty() || (isTitle(lines[i]) && !current.lines.isEmpty());
        if (endsGroup && !current.lines.isEmpty()) {
            groups << current;
            current = Group();
            if (!lines[i].isEmpty())
                problems << Problem{int(i + 1), QString(),
                                    QStringLiteral("a title inside a block: the block above "
                                                   "lacks its closing empty line")};
        }
        if (lines[i].isEmpty())
            continue;
        if (current.lines.isEmpty())
            current.line = int(i + 1);
        current.lines << lines[i];
    }
    // The last group counts even when no empty line follows it.
    if (!current.lines.isEmpty())
        groups << current;
    return groups;
}

// "key = value"; an editor that strips trailing blanks leaves "key =" for an
// empty value, which reads the same. False when the line is no key line.
bool splitKeyLine(const QString &line, QString &key, QString &value) {
    const QLatin1String separator(" = ");
    // The first separator splits: "a = b = c" is the key "a" with the value "b = c".
    qsizetype at = line.indexOf(separator);
    // "key =" has 5 characters, so at is 3 and the value would start at 6, past the end, where
    // mid() gives an empty string, just as for "key = ".
    if (at < 0 && line.endsWith(QLatin1String(" =")))
        at = line.size() - 2;
    // At 0 there is a separator but no key before it.
    if (at <= 0)
        return false;
    key = line.left(at);
    value = line.mid(at + separator.size());
    // key and value are already set when a blank in the key makes this false, so the caller must
    // not use them then.
    return !key.contains(QLatin1Char(' '));
}

// The key lines of a group from its first non-title line, checked against the
// keys its kind must hold, each once.
QList<VpdField> fieldsOf(const Group &group, int first, const QStringList &keys,
                         const QString &blockName, Problems &problems) {
    QList<VpdField> fields;
    for (int i = first; i < group.lines.size(); ++i) {
        // A group's lines are adjacent in the file, so the index is the distance from its first
        // line.
        const int line = group.line + i;
        VpdField field;
        field.line = line;
        if (!splitKeyLine(group.lines[i], field.key, field.value)) {
            problems << Problem{line, QString(), QStringLiteral("not a \"key = value\" line")};
            continue;
        }
        // A misspelt key leads to two problems: this one, and the right key reported as missing
        // below.
        if (!keys.contains(field.key)) {
            problems << Problem{line, field.key, QStringLiteral("not a key of %1").arg(blockName)};
            continue;
        }
        const auto earlier = std::find_if(fields.cbegin(), fields.cend(),
                                          [&](const VpdField &f) { return f.key == field.key; });
        // The first of two equal keys stays, so the kept fields never hold a key twice.
        if (earlier != fields.cend()) {
            problems << Problem{line, field.key,
                                QStringLiteral("given twice in %1, first on line %2")
                                    .arg(blockName)
                                    .arg(earlier->line)};
            continue;
        }
        fields << field;
    }
    for (const QString &key : keys) {
        const bool present = std::any_of(fields.cbegin(), fields.cend(),
                                         [&](const VpdField &f) { return f.key == key; });
        if (!present)
            problems << Problem{
                group.line, key,
                QStringLiteral("missing from %1 starting on this line").arg(blockName)};
    }
    return fields;
}

// Starts at index 1 to pass over the title. A missing flag is reported by fieldsOf() and does not
// reach the value check.
void checkGlobal(const Group &group, Problems &problems) {
    const QList<VpdField> flags =
        fieldsOf(group, 1, GlobalKeys, QStringLiteral("the [Global] block"), problems);
    for (const VpdField &flag : flags) {
        // The value is compared whole, so an empty one or "1" with a trailing blank is refused.
        if (flag.value != QLatin1String("0") && flag.value != QLatin1String("1"))
            problems << Problem{flag.line, flag.key, QStringLiteral("neither 0 nor 1")};
    }
}

} // namespace

const VpdField &VpdBlock::field(const QString &key) const {
    static const VpdField none;
    for (const VpdField &f : fields) {
        if (f.key == key)
            return f;
    }
    return none;
}

QString titleOf(BlockKind kind) {
    switch (kind) {
    case BlockKind::Mainboard:
        return QStringLiteral("[Mainboard]");
    case BlockKind::Backplane:
        return QStringLiteral("[Backplane]");
    case BlockKind::Others:
        break;
    }
    return QStringLiteral("Others");
}

QList<VpdBlock> vpdBlocks(const QStringList &lines, Problems &problems) {
    const QList<Group> groups = groupsOf(lines, problems);
    QList<VpdBlock> blocks;
    bool global = false;
    for (const Group &group : groups) {
        const QString &first = group.lines.first();
        // Tested before the titles, so a second [Global] block is refused here too. Each late
        // group gives one problem, and its lines are not read.
        if (global) {
            problems << Problem{group.line, QString(),
                                QStringLiteral("after the [Global] block, which ends the file")};
            continue;
        }
        if (first == QLatin1String("[Global]")) {
            global = true;
            checkGlobal(group, problems);
            continue;
        }
        VpdBlock block;
        block.line = group.line;
        // 1 skips the title; an untitled group is an Others block whose first line is already a
        // key line, hence the 0 below.
        int firstKeyLine = 1;
        if (first == QLatin1String("[Mainboard]")) {
            block.kind = BlockKind::Mainboard;
        } else if (first == QLatin1String("[Backplane]")) {
            block.kind = BlockKind::Backplane;
        } else if (isTitle(first)) {
            problems << Problem{group.line, QString(),
                                QStringLiteral("unknown block title %1").arg(first)};
            // With no known kind there is no key list to check against, so the group's other lines
            // are passed over.
            continue;
        } else {
            firstKeyLine = 0;
        }
        const QString name = block.kind == BlockKind::Others
                                 ? QStringLiteral("an Others block (product lines only)")
                                 : QStringLiteral("a %1 block").arg(titleOf(block.kind));
        block.fields = fieldsOf(group, firstKeyLine, keysOf(block.kind), name, problems);
        blocks << block;
    }
    // The size is the number of the last line, or 0 when there are no lines, which Problem takes
    // as the whole file.
    if (!global)
        problems << Problem{int(lines.size()), QString(),
                            QStringLiteral("no [Global] block at the end: the file is "
                                           "incomplete")};
    return blocks;
}
