#pragma once
// The IPMI FRU image (Platform Management FRU Information Storage Definition
// v1.0 rev 1.3) of one Mainboard or Backplane block: the common header, a
// chassis info area for a backplane, the board and the product info areas.

#include "fru/problem.h"
#include "fru/vpd_blocks.h"

#include <QByteArray>

// What the block's values cannot be encoded as goes to problems.
QByteArray fruImage(const VpdBlock &block, const EncodeOptions &options, Problems &problems,
                    Problems &warnings);
