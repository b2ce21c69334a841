#pragma once
// What tessel-fru cannot encode, located in VPD.TXT.

#include <QList>
#include <QString>

struct Problem {
    Problem() = default;
    // Most problems concern the whole file: the board is then left out.
    Problem(int line, QString key, QString reason, QString board = {})
        : line(line), key(std::move(key)), reason(std::move(reason)), board(std::move(board)) {}

    int line = 0; // 1-based; 0 when the file as a whole is at fault
    QString key;  // empty when no key line is at fault
    QString reason;
    QString board; // the board serial refused on its own; empty: the whole file is
};

using Problems = QList<Problem>;

// Choices a plant makes on the command line.
struct EncodeOptions {
    // A board.mfg_date past the FRU's clock refuses the file, instead of being
    // written as 0, "unspecified", with a warning.
    bool refuseLateDates = false;
};
