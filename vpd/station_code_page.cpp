#include "vpd/station_code_page.h"

#ifdef Q_OS_WIN
#include <QStringEncoder>
#else
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#endif

#ifdef Q_OS_WIN

QByteArray toStationCodePage(const QString &text) {
    // Qt's System converter is the ANSI code page here, and the system's
    // conversion writes '?' for what the code page cannot hold.
    return QStringEncoder(QStringConverter::System).encode(text);
}

#else

namespace {

// The C locale's code set, which glibc always converts to.
const char *const Ascii = "ANSI_X3.4-1968";

// Read from the environment, as QLocale::system() reads the regional formats,
// rather than from this process's LC_CTYPE: newer Qt releases switch that to
// a UTF-8 locale at start-up ("Qt depends on a UTF-8 locale").
QByteArray localeCodeSet() {
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (locale == locale_t(0))
        return Ascii; // setlocale() falls back to the C locale the same way
    const QByteArray codeSet = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return codeSet;
}

// iconv, not QStringEncoder: Qt's converters by name (ICU) write 0x1A, not
// '?', for a character that a single-byte code set cannot hold, and glibc's
// tables are the locale's own.
QByteArray toCodeSet(const QString &text, const QByteArray &codeSet) {
    iconv_t converter = iconv_open(codeSet.constData(), "UTF-8");
    if (converter == iconv_t(-1))
        converter = iconv_open(Ascii, "UTF-8");
    QByteArray utf8 = text.toUtf8();
    char *in = utf8.data();
    size_t inLeft = size_t(utf8.size());
    QByteArray bytes;
    char buffer[4096];
    while (inLeft > 0) {
        char *out = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
        bytes.append(buffer, out - buffer);
        if (result != size_t(-1) || errno == E2BIG)
            continue;
        // A character the code set cannot hold: one '?' for all its bytes.
        bytes.append('?');
        do {
            ++in;
            --inLeft;
        } while (inLeft > 0 && (uchar(*in) & 0xC0) == 0x80);
    }
    iconv_close(converter);
    return bytes;
}

} // namespace

QByteArray toStationCodePage(const QString &text) {
    return toCodeSet(text, localeCodeSet());
}

#endif
