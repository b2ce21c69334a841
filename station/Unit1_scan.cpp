// One scan: Enter in Edit1 looks the serial up and writes VPD.TXT or logs
// that nothing was found. Errors are not caught here: they end the scan where
// it stands, so Edit1 keeps its text and Enter retries.

#include "station/Unit1.h"

#include "dblink/remote_query.h"
#include "station/form_keyboard.h"
#include "vpd/log_lines.h"
#include "vpd/lookups.h"
#include "vpd/trimmed_text.h"
#include "vpd/vpd_writer.h"

#include <QFile>
#include <QLineEdit>

namespace {

// Runs one lookup on a closed query; true when it found a row, which is then
// current. The request blocks without an event loop, so keys typed meanwhile
// wait in the queue and reach Edit1 after the scan.
bool lookUp(RemoteQuery *query, const QString &dialect, LookupPath path, const QString &serial) {
    query->Close();
    query->Open(lookupSql(dialect, path), serial);
    return query->RecordCount() >= 1;
}

} // namespace

void TForm1::Edit1KeyPress(QObject *, QChar &Key) {
    if (Key != QChar(13))
        return;

    // A missing file or one that cannot be deleted is passed over.
    QFile::remove(QStringLiteral("VPD.TXT"));
    ClientDataSet1->Close();

    const QString scanText = Edit1->text();
    const QString serial = trimmedText(scanText);
    SocketConnection1->Open(); // reconnects a broken link, so its dialect is current
    const QString dialect = SocketConnection1->dialect();

    LookupPath path = firstLookupFor(scanText);
    bool found = lookUp(ClientDataSet1, dialect, path, serial);
    if (!found && path == LookupPath::KeyPartLookup) {
        path = LookupPath::StatusLookup;
        found = lookUp(ClientDataSet1, dialect, path, serial);
    }

    if (found) {
        const BoardRunTexts boardRun{edtMBNAME->text(), edtBPNAME->text(), edtBPTYPE->text()};
        appendLog(WriteVpdFile(path, *ClientDataSet1, Edit1->text(), boardRun));
    } else {
        appendLog(notFoundLine(Edit1->text()));
    }

    ClientDataSet1->Close();
    // setText, not clear(): clear() is undoable, so its edit history would
    // grow with every scan for as long as the station runs.
    Edit1->setText(QString());
    giveFocus(Edit1);
}
