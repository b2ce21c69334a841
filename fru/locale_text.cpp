#include "fru/locale_text.h"

#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <langinfo.h>
#include <locale.h>
#endif

QByteArray localeCodeSetName() {
#ifdef Q_OS_WIN
    const UINT codePage = GetACP();
    return codePage == CP_UTF8 ? QByteArray("UTF-8") : "windows-" + QByteArray::number(codePage);
#else
    // As the station reads it (vpd/station_code_page.cpp): LC_CTYPE from the
    // environment. This process's own LC_CTYPE may differ: QCoreApplication's
    // setlocale(LC_ALL, "") changes nothing when another category names a
    // missing locale, and newer Qt releases switch to a UTF-8 one.
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (locale == locale_t(0))
        return "ANSI_X3.4-1968"; // the C locale's, as setlocale() falls back to
    const QByteArray codeSet = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return codeSet;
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
