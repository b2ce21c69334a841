#include "apserver/request_log.h"

#include <QDateTime>
#include <cstdio>

namespace apserver {

namespace {

QString quoted(const QString &text, int maxLength) {
    QString out = QStringLiteral("\"");
    for (const QChar c : QStringView(text).left(maxLength)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > maxLength)
        out += QLatin1String("...");
    return out + QLatin1Char('"');
}

} // namespace

QString requestLogLine(const RequestLogEntry &entry) {
    QString line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') +
                   entry.peer + QLatin1Char(' ') + quoted(entry.provider, 40);
    line += QLatin1String(" serial=") +
            (entry.serial ? quoted(*entry.serial, 64) : QStringLiteral("NULL"));
    if (entry.error.isEmpty())
        line += QStringLiteral(" rows=%1").arg(entry.rows);
    else
        line += QLatin1String(" error=") + quoted(entry.error, 300);
    line += QStringLiteral(" ms=%1").arg(entry.milliseconds);
    return line;
}

void writeLogLine(const QString &line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace apserver
