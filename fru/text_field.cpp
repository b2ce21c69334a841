/*
 * Turns one VPD value into its length byte and text, or records a problem with the value's line
 * and key. Characters become Latin-1 bytes first, because the length limit and the one-character
 * case both go by the byte count. A refused value comes back as the empty field, so only the
 * problem list tells it from a value that was empty.
 */
#include "fru/text_field.h"

namespace {

constexpr char TypeEightBit = char(0xC0);
constexpr char TypeSixBit = char(0x80);

QString codePointText(char32_t c) {
    return QStringLiteral("U+") + QString::number(uint(c), 16).toUpper().rightJustified(4, u'0');
}

// Printable ISO 8859-1: the C0 and C1 controls and DEL are no text.
bool isPrintableLatin1(char32_t c) {
    return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF);
}

} // namespace

QByteArray emptyTextField() {
    return QByteArray(1, TypeEightBit);
}

QByteArray textField(const VpdField &field, Problems &problems) {
    QByteArray bytes;
    // Going by code points makes a character outside the BMP one problem, not two surrogates; the
    // first bad character ends the check.
    for (const char32_t c : field.value.toUcs4()) {
        if (!isPrintableLatin1(c)) {
            const QString shown =
                c < 0x20 || (c >= 0x7F && c < 0xA0)
                    ? QStringLiteral("control character ")
                    : QStringLiteral("character \"%1\" ").arg(QString::fromUcs4(&c, 1));
            problems << Problem{field.line, field.key,
                                shown + QStringLiteral("(%1) is not in ISO 8859-1 (Latin-1), "
                                                       "the FRU's 8-bit text")
                                            .arg(codePointText(c))};
            return emptyTextField();
        }
        bytes += char(c);
    }
    // The count shares its byte with the type and has six bits: 64 (40h) would vanish into C0h and
    // read as an empty field.
    if (bytes.size() > MaxFieldBytes) {
        problems << Problem{field.line, field.key,
                            QStringLiteral("%1 bytes; a FRU field holds at most %2")
                                .arg(bytes.size())
                                .arg(MaxFieldBytes)};
        return emptyTextField();
    }
    // 8-bit text needs two bytes at least (C1h is the end-of-fields mark);
    // packed 6-bit ASCII holds one character of the range 20h to 5Fh.
    if (bytes.size() == 1) {
        const char c = bytes.at(0);
        // Bytes from A0h up fail either way: negative where char is signed, above 5Fh where it is
        // not.
        if (c < 0x20 || c > 0x5F) {
            problems << Problem{field.line, field.key,
                                QStringLiteral("one character: the FRU's 8-bit text needs two or "
                                               "more, and packed 6-bit ASCII holds only blanks, "
                                               "digits, capital letters and the signs "
                                               "!\"#$%&'()*+,-./:;<=>?@[\\]^_")};
            return emptyTextField();
        }
        // "A" (41h) becomes 81h 21h.
        return QByteArray(1, char(TypeSixBit | 1)) + char(c - 0x20);
    }
    // "Ab" becomes C2h 41h 62h; an empty value gets here too and gives C0h alone.
    return char(TypeEightBit | char(bytes.size())) + bytes;
}
