#pragma once
// The station's 8-bit code page, the text encoding of VPD.TXT.

#include <QByteArray>
#include <QString>

// The text in the station's code page, without a byte-order mark; a character
// the code page cannot hold becomes '?'. Windows: the ANSI code page. POSIX:
// the code set of the locale that the environment names (LC_ALL, LC_CTYPE,
// LANG), such as Big5 under zh_TW.BIG5; ASCII when that locale is missing.
QByteArray toStationCodePage(const QString &text);
