// tessel-vpd-reference PORT MAINBOARD BACKPLANE TYPE SERIAL...: the VPD.TXT
// that this platform's station writes for each serial, kept as SERIAL.TXT in
// the working folder. It drives the real window (offscreen) as the operator
// does, against the server on loopback:PORT. scripts/test-windows.sh holds
// the Windows station's files against these.

#include "station/message_box.h"
#include "tests/support/station_window.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments().mid(1);
    if (args.size() < 5) {
        std::fputs("usage: tessel-vpd-reference PORT MAINBOARD BACKPLANE TYPE SERIAL...\n", stderr);
        return 2;
    }
    pointStationAt(quint16(args[0].toUInt()));
    const std::unique_ptr<TForm1> form = showStation();
    // Pasted, as test-windows.sh enters them: Qt Test types ASCII only.
    QLineEdit *const entries[] = {form->edtMBNAME, form->edtBPNAME, form->edtBPTYPE};
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(entries[i], Qt::LeftButton);
        entries[i]->insert(args[i + 1]);
    }
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    for (const QString &serial : args.mid(4)) {
        QFile::remove(serial + QStringLiteral(".TXT"));
        // A box instead of a file: answered here, and told below.
        queueMessageBoxAnswer(QMessageBox::Ok);
        QTest::keyClicks(form->Edit1, serial);
        QTest::keyClick(form->Edit1, Qt::Key_Return);
        for (const MessageBoxRequest &box : takeAnsweredMessageBoxes())
            std::fprintf(stderr, "tessel-vpd-reference: %s\n", qPrintable(box.text));
        if (!QFile::rename(QStringLiteral("VPD.TXT"), serial + QStringLiteral(".TXT"))) {
            std::fprintf(stderr, "tessel-vpd-reference: no VPD.TXT for %s\n", qPrintable(serial));
            return 1;
        }
    }
    return 0;
}
