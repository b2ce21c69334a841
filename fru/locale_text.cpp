#include "fru/locale_text.h"

#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <clocale>
#include <langinfo.h>
#endif

QByteArray localeCodeSetName() {
#ifdef Q_OS_WIN
    const UINT codePage = GetACP();
    return codePage == CP_UTF8 ? QByteArray("UTF-8") : "windows-" + QByteArray::number(codePage);
#else
    // QCoreApplication has already run setlocale(LC_ALL, "").
    return QByteArray(nl_langinfo(CODESET));
#endif
}

QStringList decodedLines(const QByteArray &bytes, const QByteArray &codeSet, Problems &problems) {
    QList<QByteArray> rawLines = bytes.split('\n');
    // The last line's own line end leaves an empty piece behind it.
    if (!rawLines.isEmpty() && rawLines.last().isEmpty())
        rawLines.removeLast();
    QStringList lines;
    for (qsizetype i = 0; i < rawLines.size(); ++i) {
        QByteArray raw = rawLines[i];
        if (raw.endsWith('\r'))
            raw.chop(1);
        // A decoder per line, so a bad line is told by its number.
        QStringDecoder decoder(codeSet.constData(), QStringConverter::Flag::Stateless);
        lines << decoder.decode(raw);
        if (decoder.hasError())
            problems << Problem{int(i + 1), QString(),
                                QStringLiteral("not valid text in the locale's code set %1")
                                    .arg(QString::fromLatin1(codeSet))};
    }
    return lines;
}
