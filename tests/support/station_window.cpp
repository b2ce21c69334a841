#include "tests/support/station_window.h"

#include "station/station_settings.h"
#include "tests/support/fixture_texts.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

void pointStationAt(quint16 port) {
    StationSettings::Address = fixture::Loopback;
    StationSettings::Port = port;
}

std::unique_ptr<TForm1> showStation() {
    auto form = std::make_unique<TForm1>();
    form->show();
    QApplication::setActiveWindow(form.get());
    return form;
}

void startShift(TForm1 &form, const BoardRun &run) {
    const struct {
        QLineEdit *entry;
        const QString &text;
    } entries[] = {{form.edtMBNAME, run.mainboardName},
                   {form.edtBPNAME, run.backplaneName},
                   {form.edtBPTYPE, run.backplaneType}};
    for (const auto &e : entries) {
        QTest::mouseClick(e.entry, Qt::LeftButton);
        QTest::keyClicks(e.entry, e.text);
    }
    QTest::mouseClick(form.Button1, Qt::LeftButton);
}

void scan(TForm1 &form, const QString &text) {
    QTest::keyClicks(form.Edit1, text);
    QTest::keyClick(form.Edit1, Qt::Key_Return);
}
