#pragma once
// The chassis info area's type byte, an SMBIOS chassis type, from the
// operator's backplane type text (chassis.type).

#include <QString>

// SMBIOS "Unknown": the code of a text the table does not know.
constexpr int UnknownChassisType = 0x02;

// The code for the text: a rack height such as "2U" or "4U-24bay" is a rack
// mount chassis; an SMBIOS type name or a shop-floor alias, in any case, its
// type; anything else UnknownChassisType.
int chassisTypeCode(const QString &text);
