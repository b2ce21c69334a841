#pragma once
// The report of an error that ended start-up, before the window was shown.

#include <QString>

class Error;

// "Exception <type> in module <module> at <address>.\n<message>.\n": the
// address as eight upper-case hexadecimal digits, the message with "." added
// unless it ends in one already.
QString lastChanceReportText(const QString &typeName, const QString &module, quintptr address,
                             const QString &message);

// Shows the report in an "Application Error" box with no owner window and
// writes it to standard error as well, for whoever started the station.
void showLastChanceReport(const Error &error);
