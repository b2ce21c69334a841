#pragma once
// board.mfg_date ("YYYY/MM/DD-HH24:MI") as the board area's 3-byte count of
// minutes since 1996-01-01 00:00.

#include "fru/problem.h"
#include "fru/vpd_blocks.h"

#include <QByteArray>

// The three bytes, least significant first; an empty date is 0, the FRU's
// "unspecified". A date before the counter's start is a problem; one past its
// end is 0 and a warning, or a problem with refuseLateDates.
QByteArray mfgDateBytes(const VpdField &field, const EncodeOptions &options, Problems &problems,
                        Problems &warnings);
