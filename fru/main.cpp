// tessel-fru [--out DIR] [VPD.TXT]: the reference hand-off. Turns the
// station's VPD.TXT into one IPMI FRU image per board (docs/fru.md).

#include "fru/board_images.h"
#include "fru/image_files.h"
#include "fru/locale_text.h"
#include "fru/vpd_blocks.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>

namespace {

// What the program prints goes out in the locale's code set too, so that a
// Big5 terminal shows the Chinese of a refused value.
QStringEncoder consoleEncoder(QStringConverter::Utf8);

void print(FILE *stream, const QString &text) {
    // Storing the result in a QByteArray runs the encoder, whose encode() returns only a lazy
    // proxy. The line end is encoded with the text.
    const QByteArray bytes = consoleEncoder.encode(text + QLatin1Char('\n'));
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

void printError(const QString &text) {
    print(stderr, text);
}

// "VPD.TXT:12: board.mfg_date: reason", so an editor can jump to the line.
void printFindings(const QString &path, Problems problems, const QString &prefix = QString()) {
    // Problems arrive in the order the stages found them. The sort works on this function's own
    // copy, and being stable it keeps findings on one line in the order they were made; those
    // without a line number come first.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem &a, const Problem &b) { return a.line < b.line; });
    for (const Problem &problem : problems) {
        QString text = QDir::toNativeSeparators(path);
        if (problem.line > 0)
            text += QStringLiteral(":%1").arg(problem.line);
        if (!problem.key.isEmpty())
            text += QStringLiteral(": ") + problem.key;
        printError(text + QStringLiteral(": ") + prefix + problem.reason);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv); // also setlocale(LC_ALL, "")
    QCoreApplication::setApplicationName(QStringLiteral("tessel-fru"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSEL_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes one IPMI FRU image (FRU Information Storage Definition v1.0 rev 1.3) for each "
        "[Mainboard] and [Backplane] block of VPD.TXT, as <board serial>.bin, and prints a line "
        "for each. VPD.TXT is read in the locale's code set. Nothing is written when anything "
        "in the file cannot be encoded, and nothing for a board listed twice with different "
        "values; each problem is printed as FILE:LINE: KEY: REASON, and the exit code is 1."));
    // Not addHelpOption(): its --help-all lists Qt's own options, which a
    // program without a window does not take.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this text."));
    parser.addOption(helpOption);
    parser.addVersionOption();
    const QCommandLineOption outOption(
        QStringLiteral("out"),
        QStringLiteral("Folder for the images (default: fru/ beside the file)."),
        QStringLiteral("DIR"));
    parser.addOption(outOption);
    const QCommandLineOption lateDatesOption(
        QStringLiteral("refuse-late-dates"),
        QStringLiteral("Refuse a file with a board.mfg_date past 2027/11/24-20:15, where the "
                       "FRU's minute counter ends, instead of writing that date as 0 "
                       "(\"unspecified\") with a warning."));
    parser.addOption(lateDatesOption);
    // The former opt-in to what is now the default; a send.bat may still give it.
    QCommandLineOption formerOptIn(QStringLiteral("unspecified-late-dates"));
    // Parsed but not read again: declaring it is enough to stop process() from ending the program
    // over an unknown option.
    formerOptIn.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(formerOptIn);
    parser.addPositionalArgument(QStringLiteral("VPD.TXT"),
                                 QStringLiteral("The file to read (default: VPD.TXT)."),
                                 QStringLiteral("[VPD.TXT]"));
    // Ends the program itself for --version and for options it does not know. The hand-made help
    // option gets no such treatment, hence the test that follows.
    parser.process(app);
    if (parser.isSet(helpOption)) {
        print(stdout, parser.helpText().trimmed());
        return 0;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() > 1) {
        printError(QStringLiteral("tessel-fru: one VPD.TXT at a time\n") + parser.helpText());
        // Exit code 2 marks wrong usage, apart from the 1 given for files that cannot be read,
        // encoded or written.
        return 2;
    }
    const QByteArray codeSet = localeCodeSetName();
    QStringEncoder localeConsole = localeEncoder(codeSet);
    // Checked before the console encoder is replaced, so this message still goes out through the
    // initial UTF-8 one.
    if (!localeConsole.isValid()) {
        printError(QStringLiteral("tessel-fru: the locale's code set %1 is unknown to Qt")
                       .arg(QString::fromLatin1(codeSet)));
        return 1;
    }
    consoleEncoder = std::move(localeConsole);
    const QString path = arguments.isEmpty() ? QStringLiteral("VPD.TXT") : arguments.first();
    // The default follows the input file, not the working directory: "scans/VPD.TXT" gives
    // "scans/fru", and a bare "VPD.TXT" gives "fru". A relative --out is taken from the working
    // directory.
    const QString outDir =
        parser.isSet(outOption)
            ? parser.value(outOption)
            : QDir::cleanPath(QFileInfo(path).dir().filePath(QStringLiteral("fru")));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("tessel-fru: cannot read %1: %2")
                       .arg(QDir::toNativeSeparators(path), file.errorString()));
        return 1;
    }
    EncodeOptions options;
    options.refuseLateDates = parser.isSet(lateDatesOption);
    Problems problems, warnings;
    // Undecodable lines are recorded and still passed on, so decoding and block problems are
    // reported together in one run.
    const QStringList lines = decodedLines(file.readAll(), codeSet, problems);
    const QList<VpdBlock> blocks = vpdBlocks(lines, problems);
    // Encoding only blocks that read cleanly keeps a missing key from
    // showing up again as a bad value.
    const QList<BoardImage> images =
        problems.isEmpty() ? boardImages(blocks, options, problems, warnings) : QList<BoardImage>();
    printFindings(path, problems);
    // A refused board's earlier image would be programmed in place of the
    // values it was refused for.
    const auto removeEarlierImages = [&](const QStringList &serials) {
        // A failed removal is only reported. It needs no exit code of its own, because the runs
        // that have serials to remove already end with 1.
        for (const QString &line : removeImageFiles(outDir, serials))
            printError(QStringLiteral("tessel-fru: ") + line);
    };
    QStringList refusedBoards;
    for (const Problem &problem : std::as_const(problems)) {
        // Only a problem that names its board, as sameBoard's do, is confined to that board. One
        // without, such as a malformed board.mfg_date, stops the whole file, and the earlier
        // images of all boards that could be named from its blocks are removed, not just those of
        // the faulty one.
        if (problem.board.isEmpty()) {
            printError(QStringLiteral("tessel-fru: no image written"));
            removeEarlierImages(imageSerials(blocks));
            return 1;
        }
        refusedBoards << problem.board;
    }
    // Reached only when the file as a whole is accepted, so a refused file shows its problems
    // without the warnings.
    printFindings(path, warnings, QStringLiteral("warning: "));

    QString error;
    const QStringList written = writeImageFiles(outDir, images, error);
    // written can be shorter than images when a commit failed, so the loop runs over written;
    // index i is the same board in both lists.
    for (qsizetype i = 0; i < written.size(); ++i)
        print(stdout, QStringLiteral("%1: %2 %3, %4 bytes")
                          .arg(QDir::toNativeSeparators(written[i]), titleOf(images[i].kind),
                               images[i].serial)
                          .arg(images[i].bytes.size()));
    for (const QString &board : std::as_const(refusedBoards))
        printError(QStringLiteral("tessel-fru: no image written for board %1").arg(board));
    // These serials are not among the images just written, because boardImages drops a refused
    // board from its result.
    removeEarlierImages(refusedBoards);
    // Looked at last, so that after a partial failure the images already in place are still listed
    // and the refused boards still dealt with.
    if (!error.isEmpty()) {
        printError(QStringLiteral("tessel-fru: ") + error);
        return 1;
    }
    // Warnings do not count: a file whose only finding is a late date written as unspecified ends
    // with 0. One refused board gives 1 even though the other images were written.
    return refusedBoards.isEmpty() ? 0 : 1;
}
