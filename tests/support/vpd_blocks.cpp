#include "tests/support/vpd_blocks.h"

#include "tests/support/fixture_texts.h"

QByteArray crlf(const QStringList &lines) {
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + "\r\n";
    return bytes;
}

QStringList productLines(const QString &manufacturer) {
    return {QStringLiteral("product.manufacturer = ") + manufacturer,
            QStringLiteral("product.product_name = "),
            QStringLiteral("product.part_model_number = "),
            QStringLiteral("product.product_version = "),
            QStringLiteral("product.serial_number = "),
            QString()};
}

QStringList mainboardBlock(const QString &date, const QString &boardMfr, const QString &serial,
                           const QString &sas, const QString &productMfr) {
    return QStringList{QStringLiteral("[Mainboard]"),
                       QStringLiteral("board.mfg_date = ") + date,
                       QStringLiteral("board.manufacturer = ") + boardMfr,
                       QStringLiteral("board.product_name = ") + fixture::MainboardName,
                       QStringLiteral("board.serial_number = ") + serial,
                       QStringLiteral("board.part_number = 70-0001-MB"),
                       QStringLiteral("board.sas_address = ") + sas} +
           productLines(productMfr);
}

QStringList backplaneBlock(const QString &holder, const QString &date, const QString &boardMfr,
                           const QString &serial, const QString &productMfr) {
    return QStringList{QStringLiteral("[Backplane]"),
                       QStringLiteral("chassis.type = ") + fixture::BackplaneType,
                       QStringLiteral("chassis.part_number = "),
                       QStringLiteral("chassis.serial_number = ") + holder,
                       QStringLiteral("board.mfg_date = ") + date,
                       QStringLiteral("board.manufacturer = ") + boardMfr,
                       QStringLiteral("board.product_name = ") + fixture::BackplaneName,
                       QStringLiteral("board.serial_number = ") + serial,
                       QStringLiteral("board.part_number = 70-1001-BP")} +
           productLines(productMfr);
}

QStringList globalBlock(int mb, int bp) {
    return {QStringLiteral("[Global]"), QStringLiteral("MB = %1").arg(mb),
            QStringLiteral("BP = %1").arg(bp)};
}
