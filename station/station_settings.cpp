#include "station/station_settings.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QList>

namespace {

// The settings block, laid out as packaging/tessel-stamp's header describes
// (version 1): a section of its own, so that the tool finds and rewrites it
// in the released program. The build writes its bytes with that tool.
// The section attribute is GCC's (MinGW's too); "used" keeps the block in
// the program whatever the optimiser makes of its one reader.
constexpr qsizetype BlockSize = 16384;
__attribute__((section(".tessel"), used)) const unsigned char SettingsBlock[BlockSize] = {
#include "station_settings_block.inc"
};

// Read through a volatile pointer: the compiler must not fold the bytes it
// was built with into the code, since the block changes after the build.
QByteArray blockBytes() {
    const volatile unsigned char *bytes = SettingsBlock;
    QByteArray copy(BlockSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < BlockSize; ++i)
        copy[i] = char(bytes[i]);
    return copy;
}

struct Block {
    QString address;
    bool tls = true;
    QByteArray anchors;
    QString damage;
};

Block damaged(const QString &why) {
    Block block;
    block.damage = why;
    return block;
}

Block readBlock(const QByteArray &bytes) {
    qsizetype textEnd = bytes.indexOf('\0');
    if (textEnd < 0)
        textEnd = bytes.size();
    for (qsizetype i = textEnd; i < bytes.size(); ++i)
        if (bytes[i] != '\0')
            return damaged(QStringLiteral("a byte after its end"));
    const QByteArray text = bytes.left(textEnd);
    // Four header lines, then the certificates.
    QList<QByteArray> lines;
    qsizetype at = 0;
    for (int i = 0; i < 4; ++i) {
        const qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            return damaged(QStringLiteral("%1 lines, not 4").arg(i));
        lines.append(text.mid(at, end - at));
        at = end + 1;
    }
    if (lines[0] != "tessel-station-settings 1")
        return damaged(QStringLiteral("line 1 is not \"tessel-station-settings 1\""));
    Block block;
    // A dotted quad exactly as the tool writes it.
    const QByteArray key = "address ";
    const QString written = QString::fromLatin1(lines[1].mid(key.size()));
    QHostAddress address;
    if (!lines[1].startsWith(key) || !address.setAddress(written) ||
        address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() != written)
        return damaged(QStringLiteral("line 2 names no IPv4 address"));
    block.address = written;
    if (lines[2] == "tls on")
        block.tls = true;
    else if (lines[2] == "tls off")
        block.tls = false;
    else
        return damaged(QStringLiteral("line 3 is neither \"tls on\" nor \"tls off\""));
    bool isNumber = false;
    const qsizetype anchorBytes =
        lines[3].startsWith("ca ") ? lines[3].mid(3).toLongLong(&isNumber) : -1;
    if (!isNumber || anchorBytes != text.size() - at)
        return damaged(QStringLiteral("line 4 does not count the certificates' bytes"));
    block.anchors = text.mid(at);
    return block;
}

const Block settings = readBlock(blockBytes());

// Each certificate's SHA-256 over its DER bytes, as openssl prints it.
QStringList fingerprints(const QByteArray &pem) {
    static const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    static const QByteArray end = "-----END CERTIFICATE-----";
    QStringList result;
    for (qsizetype from = pem.indexOf(begin); from >= 0; from = pem.indexOf(begin, from)) {
        const qsizetype to = pem.indexOf(end, from);
        if (to < 0)
            break;
        const QByteArray der =
            QByteArray::fromBase64(pem.mid(from + begin.size(), to - from - begin.size()));
        result.append(QString::fromLatin1(
            QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper()));
        from = to;
    }
    return result;
}

} // namespace

QString StationSettings::Address = settings.address;
bool StationSettings::Tls = settings.tls;
QByteArray StationSettings::TlsAnchors = settings.anchors;
QString StationSettings::BlockDamage = settings.damage;

QString StationSettings::Description() {
    if (!BlockDamage.isEmpty())
        return QStringLiteral("server none: the program's settings block is damaged (%1)\n")
            .arg(BlockDamage);
    QString text = QStringLiteral("server %1 port %2, TLS ").arg(Address).arg(Port);
    if (!Tls)
        return text + QStringLiteral("off\n");
    const QStringList anchors = fingerprints(TlsAnchors);
    if (anchors.isEmpty())
        return text + QStringLiteral("on, system trust store\n");
    text += QStringLiteral("on, %1 built-in trust anchor%2\n")
                .arg(anchors.size())
                .arg(anchors.size() == 1 ? QString() : QStringLiteral("s"));
    for (const QString &fingerprint : anchors)
        text += QStringLiteral("  sha256 Fingerprint=%1\n").arg(fingerprint);
    return text;
}
