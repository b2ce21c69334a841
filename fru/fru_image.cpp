#include "fru/fru_image.h"

#include "fru/chassis_types.h"
#include "fru/mfg_date.h"
#include "fru/text_field.h"

namespace {

constexpr char FormatVersion = 0x01;
constexpr char EndOfFields = char(0xC1);
// Language code 0, English: text fields are 8-bit ASCII + Latin 1.
constexpr char English = 0x00;

// The byte that makes the bytes sum to zero modulo 256.
char zeroChecksum(const QByteArray &bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    return char((0x100 - (sum & 0xFF)) & 0xFF);
}

// An info area around its fields: version, length in multiples of 8 bytes,
// the fields, the end-of-fields mark, zero padding and the checksum.
QByteArray infoArea(const QByteArray &fields) {
    QByteArray area;
    area += FormatVersion;
    area += char(0); // length, set below
    area += fields;
    area += EndOfFields;
    while ((area.size() + 1) % 8 != 0)
        area += char(0);
    area[1] = char((area.size() + 1) / 8);
    area += zeroChecksum(area);
    return area;
}

// A custom field only when there is a value: an empty one would say nothing.
QByteArray customField(const VpdField &field, Problems &problems) {
    return field.value.isEmpty() ? QByteArray() : textField(field, problems);
}

QByteArray chassisArea(const VpdBlock &block, Problems &problems) {
    const VpdField &type = block.field(QStringLiteral("chassis.type"));
    QByteArray fields;
    fields += char(chassisTypeCode(type.value));
    fields += textField(block.field(QStringLiteral("chassis.part_number")), problems);
    fields += textField(block.field(QStringLiteral("chassis.serial_number")), problems);
    // The operator's own text, which the type byte can only approximate.
    fields += customField(type, problems);
    return infoArea(fields);
}

QByteArray boardArea(const VpdBlock &block, const EncodeOptions &options, Problems &problems,
                     Problems &warnings) {
    QByteArray fields;
    fields += English;
    fields +=
        mfgDateBytes(block.field(QStringLiteral("board.mfg_date")), options, problems, warnings);
    for (const char *key :
         {"board.manufacturer", "board.product_name", "board.serial_number", "board.part_number"})
        fields += textField(block.field(QLatin1String(key)), problems);
    fields += emptyTextField(); // FRU file ID
    if (block.kind == BlockKind::Mainboard)
        fields += customField(block.field(QStringLiteral("board.sas_address")), problems);
    return infoArea(fields);
}

QByteArray productArea(const VpdBlock &block, Problems &problems) {
    QByteArray fields;
    fields += English;
    for (const char *key :
         {"product.manufacturer", "product.product_name", "product.part_model_number",
          "product.product_version", "product.serial_number"})
        fields += textField(block.field(QLatin1String(key)), problems);
    fields += emptyTextField(); // asset tag
    fields += emptyTextField(); // FRU file ID
    return infoArea(fields);
}

} // namespace

QByteArray fruImage(const VpdBlock &block, const EncodeOptions &options, Problems &problems,
                    Problems &warnings) {
    const QByteArray chassis =
        block.kind == BlockKind::Backplane ? chassisArea(block, problems) : QByteArray();
    const QByteArray board = boardArea(block, options, problems, warnings);
    const QByteArray product = productArea(block, problems);

    // Offsets in multiples of 8 bytes; 0 for an area that is not there. The
    // header itself is the first 8 bytes.
    int offset = 1;
    auto place = [&offset](const QByteArray &area) {
        if (area.isEmpty())
            return char(0);
        const int at = offset;
        offset += int(area.size() / 8);
        return char(at);
    };
    QByteArray header;
    header += FormatVersion;
    header += char(0); // no internal use area
    header += place(chassis);
    header += place(board);
    header += place(product);
    header += char(0); // no multirecord area
    header += char(0); // pad
    header += zeroChecksum(header);
    return header + chassis + board + product;
}
