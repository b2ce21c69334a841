#include "fru/locale_text.h"

#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <string>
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

namespace {

// Decodes one line into text; false when the code set cannot decode it.
bool decodeLine(const QByteArray &raw, const QByteArray &codeSet, QString &text) {
#ifdef Q_OS_WIN
    // Qt for Windows, built without ICU, knows no code page by name, and its
    // ANSI decoder drops what it cannot decode without saying so.
    const UINT codePage = codeSet == "UTF-8" ? CP_UTF8 : CP_ACP;
    text.clear();
    if (raw.isEmpty())
        return true;
    const int size = int(raw.size());
    const bool valid =
        MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, raw.constData(), size, nullptr, 0) != 0;
    const int length = MultiByteToWideChar(codePage, 0, raw.constData(), size, nullptr, 0);
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(codePage, 0, raw.constData(), size, wide.data(), length);
    text = QString::fromStdWString(wide);
    return valid;
#else
    QStringDecoder decoder(codeSet.constData(), QStringConverter::Flag::Stateless);
    text = decoder.decode(raw);
    return !decoder.hasError();
#endif
}

} // namespace

QStringEncoder localeEncoder(const QByteArray &codeSet) {
#ifdef Q_OS_WIN
    // Qt's name for the ANSI code page is "Locale" (QStringConverter::System).
    if (codeSet != "UTF-8")
        return QStringEncoder(QStringConverter::System);
#endif
    return QStringEncoder(codeSet.constData());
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
        // Line by line, so a bad line is told by its number.
        QString line;
        const bool decoded = decodeLine(raw, codeSet, line);
        lines << line;
        if (!decoded)
            problems << Problem{int(i + 1), QString(),
                                QStringLiteral("not valid text in the locale's code set %1")
                                    .arg(QString::fromLatin1(codeSet))};
    }
    return lines;
}
