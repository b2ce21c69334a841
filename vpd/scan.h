#pragma once
// One scan, from the scanned text to the line for the operator log: the
// lookup, VPD.TXT, the hand-off to send.bat.

#include "vpd/vpd_writer.h"

#include <QString>

class RowSource;

// Deletes VPD.TXT, looks the trimmed scan text up through rows (a scan text
// that starts with "Q" walks the whole assembly; any other is looked up as a
// key part, then as a unit of its own when no key part matches) and either
// writes VPD.TXT from the rows found and starts send.bat, returning the
// completion line, or returns the not-found line. rows is closed before each
// lookup and at the end.
//
// Errors are not caught: a lookup, file or link error ends the scan where it
// stands and is thrown as Error, with no line to log, VPD.TXT deleted (or
// never written) and rows left as the error left them.
QString runScan(const QString &scanText, const BoardRunTexts &boardRun, RowSource &rows);
