#pragma once

#include <QString>

// The text of a file error as the station shows it: "File not found",
// "Invalid filename", "Too many open files", "File access denied",
// "Disk full", or "I/O error %d" with the system's number for any other code.
// The code is errno on POSIX and GetLastError() on Windows.
QString fileErrorText(int code);
