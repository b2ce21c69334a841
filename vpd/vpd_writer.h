#pragma once
// The VPD writer: VPD.TXT from a scan's rows, the hand-off to send.bat and
// the completion line.

#include "vpd/lookup_row.h"
#include "vpd/lookups.h"

#include <QByteArray>
#include <QList>
#include <QString>

class RowSource;

// The three board-run entries exactly as the operator typed them; the writer
// trims them.
struct BoardRunTexts {
    QString mainboardName;
    QString backplaneName;
    QString backplaneType;
};

// The text of VPD.TXT for these rows, with CR LF line ends.
QString vpdText(LookupPath path, const QList<LookupRow> &rows, const BoardRunTexts &boardRun);

// The bytes of VPD.TXT: vpdText in the station's code page, no BOM.
QByteArray vpdFileBytes(const QString &text);

// Writes VPD.TXT in the working directory from the source's rows (open, on
// its first row, at least one row), leaves the source at its end, starts
// send.bat and returns the completion line for the operator log. A file error
// throws Error "EInOutError" and leaves no VPD.TXT behind; send.bat is then
// not started.
QString WriteVpdFile(LookupPath path, RowSource &rows, const QString &scanText,
                     const BoardRunTexts &boardRun);
