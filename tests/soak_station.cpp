// tessel-soak: many scans through the real station window against a real
// tessel-apserver, checking every VPD.TXT and the resident memory of both
// processes. Run by scripts/soak.sh; not part of the test suite (it is long).
//   tessel-soak [scans] [max-minutes]
// Exit code 0: every file right and both processes' memory flat within 10 %
// between the end of the warm-up and the last scan. Scans are a multiple of
// 1000: memory is compared right after the operator has cleared the window.

#include "station/Unit1.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/process_probe.h"
#include "tests/support/station_window.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <cstdio>
#include <memory>

namespace {

void say(const QString &line) {
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// The key-part lookup's file for 1MB0001 of tests/scan_fixture.sql, written
// out by hand: the soak checks the real text, not only that it stays the same.
const QByteArray KeyPartFile = "[Mainboard]\r\n"
                               "board.mfg_date = 2026/03/07-09:05\r\n"
                               "board.manufacturer = Zanthe Systems\r\n"
                               "board.product_name = MB-X1\r\n"
                               "board.serial_number = 1MB0001\r\n"
                               "board.part_number = 70-0001-MB\r\n"
                               "board.sas_address = 5D2F7A0100000001\r\n"
                               "product.manufacturer = Zanthe Systems\r\n"
                               "product.product_name = \r\n"
                               "product.part_model_number = \r\n"
                               "product.product_version = \r\n"
                               "product.serial_number = \r\n"
                               "\r\n"
                               "[Global]\r\n"
                               "MB = 1\r\n"
                               "BP = 0\r\n";

struct Sample {
    qint64 stationKiB = 0;
    qint64 serverKiB = 0;
};

struct Plan {
    int scans = 20000;
    int maxMinutes = 30;
    int warmUp = 2000;
};

struct Outcome {
    int done = 0;
    int wrong = 0;
    qint64 elapsedMs = 0;
    int logLines = 0;
    Sample afterWarmUp;
    Sample last;
};

const BoardRun SoakBoardRun{fixture::MainboardName, fixture::BackplaneName, fixture::BackplaneType};

Sample sample(const ApserverProcess &server) {
    return {residentKiB(QCoreApplication::applicationPid()), residentKiB(server.processId())};
}

double growth(qint64 from, qint64 to) {
    return from > 0 ? 100.0 * (to - from) / from : 0.0;
}

struct ScanCheck {
    bool right = false;
    qsizetype fileBytes = 0;
};

// One scan typed and ended by Enter; right when the file, the log line, the
// entry and the message boxes are all as they should be.
ScanCheck scanOnce(TForm1 &form, const QString &serial, QHash<QString, QByteArray> &expected) {
    QTest::keyClicks(form.Edit1, serial);
    QTest::keyClick(form.Edit1, Qt::Key_Return);
    // Between two scans the station's event loop runs, as it does while
    // the operator reaches for the next unit.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QByteArray file = readFile(fixture::VpdFile);
    // The first file of each serial found is the measure for the rest.
    if (!expected.contains(serial))
        expected.insert(serial, file);
    const bool found = serial != fixture::UnknownSerial;
    const QString logLine = form.Memo1->document()->lastBlock().text();
    const bool right =
        (found ? file == expected.value(serial) : !QFile::exists(fixture::VpdFile)) &&
        logLine.endsWith(QStringLiteral("S/N(%1) %2")
                             .arg(serial, found ? fixture::ScanDone : fixture::ScanNotFound)) &&
        form.Edit1->text().isEmpty() && takeAnsweredMessageBoxes().isEmpty();
    return {right, file.size()};
}

Outcome runScans(TForm1 &form, const ApserverProcess &server, const Plan &plan) {
    // Key part, status, assembly, and a serial nobody knows.
    const QStringList serials{fixture::KeyPartSerial, fixture::StatusSerial,
                              fixture::AssemblySerial, fixture::UnknownSerial};
    QHash<QString, QByteArray> expected{{fixture::KeyPartSerial, KeyPartFile},
                                        {fixture::UnknownSerial, QByteArray()}};
    const QDeadlineTimer deadline(qint64(plan.maxMinutes) * 60 * 1000);
    QElapsedTimer clock;
    clock.start();
    Outcome outcome;
    for (; outcome.done < plan.scans && !deadline.hasExpired(); ++outcome.done) {
        const int scan = outcome.done + 1;
        const QString &serial = serials.at(outcome.done % serials.size());
        const ScanCheck check = scanOnce(form, serial, expected);
        if (!check.right && ++outcome.wrong <= 5)
            say(QStringLiteral("scan %1 (%2): wrong result, %3 bytes")
                    .arg(scan)
                    .arg(serial)
                    .arg(check.fileBytes));
        // The log keeps every line until the operator clears it, so its own
        // growth is by design: every 1000 scans the operator clears the
        // window (Button2) and starts again, and memory is compared only
        // right after such a clear.
        if (scan % 1000 == 0) {
            QTest::mouseClick(form.Button2, Qt::LeftButton);
            startShift(form, SoakBoardRun);
        }
        if (scan == plan.warmUp)
            outcome.afterWarmUp = sample(server);
        if (scan % 2000 == 0) {
            const Sample now = sample(server);
            say(QStringLiteral("%1 scans, %2 s, station %3 KiB, server %4 KiB")
                    .arg(scan)
                    .arg(clock.elapsed() / 1000)
                    .arg(now.stationKiB)
                    .arg(now.serverKiB));
        }
    }
    outcome.elapsedMs = clock.elapsed();
    outcome.last = sample(server);
    outcome.logLines = int(form.Memo1->document()->blockCount());
    return outcome;
}

// Prints the summary; true when the soak passed.
bool report(const Plan &plan, const Outcome &o) {
    say(QStringLiteral("%1 of %2 scans in %3 s (%4 ms a scan), %5 wrong, %6 log lines")
            .arg(o.done)
            .arg(plan.scans)
            .arg(o.elapsedMs / 1000.0, 0, 'f', 1)
            .arg(o.done ? double(o.elapsedMs) / o.done : 0.0, 0, 'f', 2)
            .arg(o.wrong)
            .arg(o.logLines));
    const double stationGrowth = growth(o.afterWarmUp.stationKiB, o.last.stationKiB);
    const double serverGrowth = growth(o.afterWarmUp.serverKiB, o.last.serverKiB);
    say(QStringLiteral("resident memory after %1 scans -> after %2: station %3 -> %4 KiB (%5 %), "
                       "server %6 -> %7 KiB (%8 %)")
            .arg(plan.warmUp)
            .arg(o.done)
            .arg(o.afterWarmUp.stationKiB)
            .arg(o.last.stationKiB)
            .arg(stationGrowth, 0, 'f', 1)
            .arg(o.afterWarmUp.serverKiB)
            .arg(o.last.serverKiB)
            .arg(serverGrowth, 0, 'f', 1));
    const bool flat = stationGrowth <= 10.0 && serverGrowth <= 10.0;
    const bool ok = o.done == plan.scans && o.wrong == 0 && flat;
    say(ok ? QStringLiteral("soak passed") : QStringLiteral("soak FAILED"));
    return ok;
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    Plan plan;
    plan.scans = args.size() > 1 ? args.at(1).toInt() : plan.scans;
    plan.maxMinutes = args.size() > 2 ? args.at(2).toInt() : plan.maxMinutes;
    plan.warmUp = plan.scans >= 4000 ? 2000 : 1000;
    if (plan.scans <= 0 || plan.scans % 1000 != 0 ||
        qEnvironmentVariableIsEmpty("TESSEL_SOURCE_DIR")) {
        say(QStringLiteral("usage: TESSEL_SOURCE_DIR=... TESSEL_APSERVER=... tessel-soak [scans] "
                           "[max-minutes]; scans a multiple of 1000"));
        return 2;
    }

    QTemporaryDir data;
    QTemporaryDir work;
    ApserverProcess server(
        createSqliteDatabase(data.filePath(QStringLiteral("plant.db")), scanFixtureSql()),
        {QStringLiteral("--workers"), QStringLiteral("2")});
    if (!server.start())
        return 2;
    QDir::setCurrent(work.path());
    // A hand-off that costs little but is a real process start each time.
    if (!writeFile(fixture::SendBatFile, ":\n"))
        return 2;

    for (int i = 0; i < 16; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);
    pointStationAt(server.port());
    const std::unique_ptr<TForm1> form = showStation();
    startShift(*form, SoakBoardRun);

    const bool ok = report(plan, runScans(*form, server, plan));
    // The last hand-offs end before their folder goes.
    QTest::qWait(1000);
    return ok ? 0 : 1;
}
