#pragma once
// One FRU text field: its type/length byte and its bytes.

#include "fru/problem.h"
#include "fru/vpd_blocks.h"

#include <QByteArray>

// Longest value a type/length byte can count.
constexpr int MaxFieldBytes = 63;

// The value as 8-bit text (ISO 8859-1, the FRU's text for the English
// language code), or as packed 6-bit ASCII when it is one character long;
// empty text is the empty field C0h. What cannot be stored is a problem.
QByteArray textField(const VpdField &field, Problems &problems);

// The empty field C0h, for the fields VPD.TXT has no key for (FRU file ID,
// asset tag).
QByteArray emptyTextField();
