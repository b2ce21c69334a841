#pragma once
// VPD.TXT as a scan of the fixture's boards writes it (part numbers
// 70-0001-MB and 70-1001-BP, the board run of fixture_texts.h), block by
// block; crlf() makes the file's bytes of the lines.

#include <QByteArray>
#include <QString>
#include <QStringList>

QByteArray crlf(const QStringList &lines);

// The five product lines and the empty line that end every row block.
QStringList productLines(const QString &manufacturer);

QStringList mainboardBlock(const QString &date, const QString &boardMfr, const QString &serial,
                           const QString &sas, const QString &productMfr);

QStringList backplaneBlock(const QString &holder, const QString &date, const QString &boardMfr,
                           const QString &serial, const QString &productMfr);

QStringList globalBlock(int mb, int bp);
