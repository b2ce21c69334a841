#pragma once
// Test support for tests that drive the real station window.

#include "station/Unit1.h"

#include <QString>
#include <memory>

// Points every window opened from now on at the test server on loopback.
void pointStationAt(quint16 port);

// The window, shown and active, as the operator finds it at the start.
std::unique_ptr<TForm1> showStation();

// The board-run entries as the operator types them.
struct BoardRun {
    QString mainboardName;
    QString backplaneName;
    QString backplaneType;
};

// The start of a shift: each entry clicked and typed, then confirmed (Button1).
void startShift(TForm1 &form, const BoardRun &run);

// A serial as the scanner sends it: its characters, then Enter, into Edit1.
void scan(TForm1 &form, const QString &text);
