#pragma once
// VPD.TXT's text as the station writes it: in the code set of the machine's
// locale, lines ending in CR LF.

#include "fru/problem.h"

#include <QByteArray>
#include <QStringEncoder>
#include <QStringList>

// The code set's name, the station's: that of the environment's LC_CTYPE
// locale on Unix, the ANSI code page on Windows.
QByteArray localeCodeSetName();

// An encoder to that code set; not valid when Qt does not know it.
QStringEncoder localeEncoder(const QByteArray &codeSet);

// The file's lines, numbered from 1, decoded from the code set; a line the
// code set cannot decode is a problem.
QStringList decodedLines(const QByteArray &bytes, const QByteArray &codeSet, Problems &problems);
