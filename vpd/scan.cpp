#include "vpd/scan.h"

#include "vpd/log_lines.h"
#include "vpd/lookups.h"
#include "vpd/row_source.h"
#include "vpd/trimmed_text.h"

#include <QFile>

namespace {

// "Q" as the first character, exactly and untrimmed, names an assembly.
LookupPath firstLookupFor(const QString &scanText) {
    return scanText.startsWith(QLatin1Char('Q'), Qt::CaseSensitive) ? LookupPath::AssemblyLookup
                                                                    : LookupPath::KeyPartLookup;
}

// Runs one lookup on a closed source; true when it found a row, which is then
// current.
bool lookUp(RowSource &rows, const QString &dialect, LookupPath path, const QString &serial) {
    rows.Close();
    rows.Open(lookupSql(dialect, path), serial);
    return rows.RecordCount() >= 1;
}

} // namespace

QString runScan(const QString &scanText, const BoardRunTexts &boardRun, RowSource &rows) {
    // A missing file or one that cannot be deleted is passed over.
    QFile::remove(QStringLiteral("VPD.TXT"));
    rows.Close();

    const QString serial = trimmedText(scanText);
    const QString dialect = rows.dialect();
    LookupPath path = firstLookupFor(scanText);
    bool found = lookUp(rows, dialect, path, serial);
    if (!found && path == LookupPath::KeyPartLookup) {
        path = LookupPath::StatusLookup;
        found = lookUp(rows, dialect, path, serial);
    }

    const QString line =
        found ? WriteVpdFile(path, rows, scanText, boardRun) : notFoundLine(scanText);
    rows.Close();
    return line;
}
