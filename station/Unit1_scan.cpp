// One scan: Enter in Edit1 runs the scan and logs its line. Errors are not
// caught here: they end the scan where it stands, so Edit1 keeps its text and
// Enter retries.

#include "station/Unit1.h"

#include "station/form_keyboard.h"
#include "station/remote_query_rows.h"
#include "vpd/scan.h"

#include <QLineEdit>

void TForm1::Edit1KeyPress(QObject *, QChar &Key) {
    if (Key != QChar(13))
        return;

    RemoteQueryRows rows(*SocketConnection1, *ClientDataSet1);
    const BoardRunTexts boardRun{edtMBNAME->text(), edtBPNAME->text(), edtBPTYPE->text()};
    appendLog(runScan(Edit1->text(), boardRun, rows));

    // setText, not clear(): clear() is undoable, so its edit history would
    // grow with every scan for as long as the station runs.
    Edit1->setText(QString());
    giveFocus(Edit1);
}
