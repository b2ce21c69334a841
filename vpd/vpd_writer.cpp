#include "vpd/vpd_writer.h"

#include "vpd/hand_off.h"
#include "vpd/log_lines.h"
#include "vpd/new_file.h"
#include "vpd/row_source.h"
#include "vpd/station_code_page.h"
#include "vpd/trimmed_text.h"

namespace {

const QString Zanthe = QStringLiteral("Zanthe Systems");
const QString Ombrel = QStringLiteral("Ombrel");

// Lives for one scan.
struct WriterState {
    QString boardManufacturer;
    QString productManufacturer;
    QString MB = QStringLiteral("0");
    QString BP = QStringLiteral("0");
};

// The character at a 0-based position, or a null QChar when the text is too
// short: a null character names no maker.
QChar charAt(const QString &text, qsizetype index) {
    return index < text.size() ? text.at(index) : QChar();
}

// The maker letters: an assembly's serial names the maker of the boards it
// holds by its fifth character, I, D or T for Zanthe and B for Ombrel; any
// other character names none (empty).
constexpr qsizetype MakerLetterIndex = 4;

QString makerOfLetter(QChar letter) {
    if (letter == u'I' || letter == u'D' || letter == u'T')
        return Zanthe;
    if (letter == u'B')
        return Ombrel;
    return QString();
}

// The maker digits: a board's own serial names its maker by its first
// character, 1 for Zanthe and 2 for Ombrel; any other character names none.
QString makerOfDigit(QChar digit) {
    if (digit == u'1')
        return Zanthe;
    if (digit == u'2')
        return Ombrel;
    return QString();
}

// A value that no maker is named for keeps what an earlier row gave it. The
// assembly lookup knows the holding assembly, whose maker letter names the
// board's maker, and the board's digit the product's; the other lookups know
// the board alone, whose digit names both.
void attributeManufacturers(LookupPath path, const LookupRow &row, WriterState &state) {
    const QString productMaker = makerOfDigit(charAt(row.ITEM_PART_SN, 0));
    const QString boardMaker = path == LookupPath::AssemblyLookup
                                   ? makerOfLetter(charAt(row.SERIAL_NUMBER, MakerLetterIndex))
                                   : productMaker;
    if (!boardMaker.isEmpty())
        state.boardManufacturer = boardMaker;
    if (!productMaker.isEmpty())
        state.productManufacturer = productMaker;
}

void setFlags(BoardKind kind, WriterState &state) {
    if (kind == BoardKind::Mainboard)
        state.MB = QStringLiteral("1");
    else if (kind == BoardKind::Backplane)
        state.BP = QStringLiteral("1");
}

class Lines {
  public:
    void add(const QString &line) {
        text_ += line;
        text_ += QLatin1String("\r\n");
    }
    void add(const char *key, const QString &value) { add(QLatin1String(key) + value); }
    QString text() const { return text_; }

  private:
    QString text_;
};

void addProductLines(Lines &out, const WriterState &state) {
    out.add("product.manufacturer = ", state.productManufacturer);
    out.add("product.product_name = ", QString());
    out.add("product.part_model_number = ", QString());
    out.add("product.product_version = ", QString());
    out.add("product.serial_number = ", QString());
}

void addRowBlock(Lines &out, const LookupRow &row, const WriterState &state,
                 const BoardRunTexts &boardRun) {
    switch (boardKindOf(row.TITLE)) {
    case BoardKind::Mainboard:
        out.add(row.TITLE);
        out.add("board.mfg_date = ", row.UPDATE_TIME);
        out.add("board.manufacturer = ", state.boardManufacturer);
        out.add("board.product_name = ", trimmedText(boardRun.mainboardName));
        out.add("board.serial_number = ", row.ITEM_PART_SN);
        out.add("board.part_number = ", row.PART_NO);
        out.add("board.sas_address = ", row.SAS64_MAC);
        break;
    case BoardKind::Backplane:
        out.add(row.TITLE);
        out.add("chassis.type = ", trimmedText(boardRun.backplaneType));
        out.add("chassis.part_number = ", QString());
        out.add("chassis.serial_number = ", row.SERIAL_NUMBER);
        out.add("board.mfg_date = ", row.UPDATE_TIME);
        out.add("board.manufacturer = ", state.boardManufacturer);
        out.add("board.product_name = ", trimmedText(boardRun.backplaneName));
        out.add("board.serial_number = ", row.ITEM_PART_SN);
        out.add("board.part_number = ", row.PART_NO);
        break;
    case BoardKind::Others:
        break;
    }
    addProductLines(out, state);
    out.add(QString());
}

} // namespace

QString vpdText(LookupPath path, const QList<LookupRow> &rows, const BoardRunTexts &boardRun) {
    WriterState state;
    Lines out;
    for (const LookupRow &row : rows) {
        attributeManufacturers(path, row, state);
        if (path == LookupPath::AssemblyLookup)
            setFlags(boardKindOf(row.TITLE), state);
        addRowBlock(out, row, state, boardRun);
    }
    // The key-part and status lookups flag only the kind of their last row.
    if (path != LookupPath::AssemblyLookup && !rows.isEmpty())
        setFlags(boardKindOf(rows.last().TITLE), state);
    out.add(QStringLiteral("[Global]"));
    out.add("MB = ", state.MB);
    out.add("BP = ", state.BP);
    return out.text();
}

QByteArray vpdFileBytes(const QString &text) {
    return toStationCodePage(text);
}

QString WriteVpdFile(LookupPath path, RowSource &rows, const QString &scanText,
                     const BoardRunTexts &boardRun) {
    QList<LookupRow> found;
    while (!rows.Eof()) {
        found.append(currentLookupRow(rows));
        rows.Next();
    }
    const QByteArray bytes = vpdFileBytes(vpdText(path, found, boardRun));
    writeNewFile(QStringLiteral("VPD.TXT"), bytes);
    startSendBat(bytes);
    return completionLine(scanText);
}
