/*
 * Turns free chassis text into a one-byte type code in two steps: a pattern for rack heights
 * first, then an exact lookup of the lowered text in a constant table. Text that neither step
 * recognises gets UnknownChassisType instead of an error, so chassisArea has a byte to write
 * whatever the operator typed.
 */
#include "fru/chassis_types.h"

#include <QRegularExpression>

namespace {

struct ChassisType {
    // Has to be stored in lower case: the lookup lowers the input and then compares exactly, so an
    // entry with a capital would not be found.
    const char *name; // lower case
    int code;
};

// clang-format off
// The SMBIOS (DSP0134) chassis type names, then shop-floor aliases.
const ChassisType ChassisTypes[] = {
    {"other", 0x01},              {"unknown", 0x02},
    {"desktop", 0x03},            {"low profile desktop", 0x04},
    {"pizza box", 0x05},          {"mini tower", 0x06},
    {"tower", 0x07},              {"portable", 0x08},
    {"laptop", 0x09},             {"notebook", 0x0A},
    {"hand held", 0x0B},          {"docking station", 0x0C},
    {"all in one", 0x0D},         {"sub notebook", 0x0E},
    {"space-saving", 0x0F},       {"lunch box", 0x10},
    {"main server chassis", 0x11}, {"expansion chassis", 0x12},
    {"subchassis", 0x13},         {"bus expansion chassis", 0x14},
    {"peripheral chassis", 0x15}, {"raid chassis", 0x16},
    {"rack mount chassis", 0x17}, {"sealed-case pc", 0x18},
    {"multi-system chassis", 0x19}, {"compact pci", 0x1A},
    {"advanced tca", 0x1B},       {"blade", 0x1C},
    {"blade enclosure", 0x1D},    {"tablet", 0x1E},
    {"convertible", 0x1F},        {"detachable", 0x20},
    {"iot gateway", 0x21},        {"embedded pc", 0x22},
    {"mini pc", 0x23},            {"stick pc", 0x24},

    {"rack", 0x17},               {"rack mount", 0x17},
    {"server", 0x11},             {"main server", 0x11},
    {"expansion", 0x12},          {"jbod", 0x12},
    {"jbof", 0x12},               {"raid", 0x16},
    {"sub chassis", 0x13},        {"multi-system", 0x19},
    {"multi-node", 0x19},
};
// clang-format on

} // namespace

int chassisTypeCode(const QString &text) {
    // "1U", "2U", "4U-24bay", "2U 12": a height in rack units, then nothing or
    // no letter.
    static const QRegularExpression rackHeight(QStringLiteral("^\\d+U(?![A-Za-z])"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Tested before the table, so "4U JBOD" gives 0x17 for its height and not the 0x12 of "jbod".
    // "2UX" fails the lookahead and goes on to the table.
    if (rackHeight.match(text).hasMatch())
        return 0x17;
    const QString name = text.toLower();
    for (const ChassisType &type : ChassisTypes) {
        if (name == QLatin1String(type.name))
            return type.code;
    }
    return UnknownChassisType;
}
