#pragma once

#include <QByteArray>

// Starts send.bat as a separate process in the working directory, where
// VPD.TXT lies, and returns at once. Its outcome is never looked at: a
// missing or failing send.bat is not reported.
//
// send.bat gets its own scan's VPD.TXT by name, whatever the next scan does
// to the file of that name: a copy of vpdBytes, the bytes just written to
// VPD.TXT, in the folder sending/ beside it, whose full path is in the
// environment variable TESSEL_VPD (unset when the copy could not be
// written). The station removes the copy once send.bat has ended; copies a
// station left behind when it ended first are removed by a later one when
// they are a day old. Standard input is free for a send.bat
// that asks the operator: on POSIX the station's own, on Windows that of
// send.bat's new console.
void startSendBat(const QByteArray &vpdBytes);
