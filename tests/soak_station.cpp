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
#include "tests/support/process_probe.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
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

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int scans = args.size() > 1 ? args.at(1).toInt() : 20000;
    const int maxMinutes = args.size() > 2 ? args.at(2).toInt() : 30;
    const int warmUp = scans >= 4000 ? 2000 : 1000;

    QFile fixture(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
                  QStringLiteral("/tests/scan_fixture.sql"));
    if (scans <= 0 || scans % 1000 != 0 || !fixture.open(QIODevice::ReadOnly)) {
        say(QStringLiteral("usage: TESSEL_SOURCE_DIR=... TESSEL_APSERVER=... tessel-soak [scans] "
                           "[max-minutes]"));
        return 2;
    }
    QTemporaryDir data;
    QTemporaryDir work;
    ApserverProcess server(createSqliteDatabase(data.filePath(QStringLiteral("plant.db")),
                                                QString::fromUtf8(fixture.readAll())),
                           {QStringLiteral("--workers"), QStringLiteral("2")});
    if (!server.start())
        return 2;
    QDir::setCurrent(work.path());
    // A hand-off that costs little but is a real process start each time.
    QFile sendBat(QStringLiteral("send.bat"));
    if (!sendBat.open(QIODevice::WriteOnly) || sendBat.write(":\n") != 2)
        return 2;
    sendBat.close();

    for (int i = 0; i < 16; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);
    StationSettings::Address = QStringLiteral("127.0.0.1");
    StationSettings::Port = server.port();
    TForm1 form;
    form.show();
    QApplication::setActiveWindow(&form);
    const struct {
        QLineEdit *entry;
        const char *text;
    } entries[] = {{form.edtMBNAME, "MB-X1"}, {form.edtBPNAME, "BP Y2"}, {form.edtBPTYPE, "2U"}};
    // The operator's start of a shift: entries typed, then confirmed.
    auto startShift = [&] {
        for (const auto &e : entries) {
            QTest::mouseClick(e.entry, Qt::LeftButton);
            QTest::keyClicks(e.entry, QString::fromLatin1(e.text));
        }
        QTest::mouseClick(form.Button1, Qt::LeftButton);
    };
    startShift();

    // Key part, status, assembly, and a serial nobody knows.
    const QStringList serials{QStringLiteral("1MB0001"), QStringLiteral("2BP0009"),
                              QStringLiteral("Q123B0001"), QStringLiteral("NOSUCH01")};
    QHash<QString, QByteArray> expected{{QStringLiteral("1MB0001"), KeyPartFile},
                                        {QStringLiteral("NOSUCH01"), QByteArray()}};
    const QDeadlineTimer deadline(qint64(maxMinutes) * 60 * 1000);
    QElapsedTimer clock;
    clock.start();
    Sample afterWarmUp;
    int wrong = 0;
    int done = 0;
    for (; done < scans && !deadline.hasExpired(); ++done) {
        const QString &serial = serials.at(done % serials.size());
        QTest::keyClicks(form.Edit1, serial);
        QTest::keyClick(form.Edit1, Qt::Key_Return);
        // Between two scans the station's event loop runs, as it does while
        // the operator reaches for the next unit.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QByteArray file = readFile(QStringLiteral("VPD.TXT"));
        // The first file of each serial found is the measure for the rest.
        if (!expected.contains(serial))
            expected.insert(serial, file);
        const bool found = serial != QLatin1String("NOSUCH01");
        const QString logLine = form.Memo1->document()->lastBlock().text();
        const bool right =
            (found ? file == expected.value(serial) : !QFile::exists(QStringLiteral("VPD.TXT"))) &&
            logLine.endsWith(
                QStringLiteral("S/N(%1) %2").arg(serial, found ? u"已完成" : u"搜尋不到資料")) &&
            form.Edit1->text().isEmpty() && takeAnsweredMessageBoxes().isEmpty();
        if (!right && ++wrong <= 5)
            say(QStringLiteral("scan %1 (%2): wrong result, %3 bytes")
                    .arg(done + 1)
                    .arg(serial)
                    .arg(file.size()));
        // The log keeps every line until the operator clears it, so its own
        // growth is by design: every 1000 scans the operator clears the
        // window (Button2) and starts again, and memory is compared only
        // right after such a clear.
        if ((done + 1) % 1000 == 0) {
            QTest::mouseClick(form.Button2, Qt::LeftButton);
            startShift();
        }
        if (done + 1 == warmUp) {
            afterWarmUp = {residentKiB(QCoreApplication::applicationPid()),
                           residentKiB(server.processId())};
        }
        if ((done + 1) % 2000 == 0)
            say(QStringLiteral("%1 scans, %2 s, station %3 KiB, server %4 KiB")
                    .arg(done + 1)
                    .arg(clock.elapsed() / 1000)
                    .arg(residentKiB(QCoreApplication::applicationPid()))
                    .arg(residentKiB(server.processId())));
    }
    const Sample last{residentKiB(QCoreApplication::applicationPid()),
                      residentKiB(server.processId())};
    const int logLines = int(form.Memo1->document()->blockCount());

    auto growth = [](qint64 from, qint64 to) {
        return from > 0 ? 100.0 * (to - from) / from : 0.0;
    };
    say(QStringLiteral("%1 of %2 scans in %3 s (%4 ms a scan), %5 wrong, %6 log lines")
            .arg(done)
            .arg(scans)
            .arg(clock.elapsed() / 1000.0, 0, 'f', 1)
            .arg(done ? double(clock.elapsed()) / done : 0.0, 0, 'f', 2)
            .arg(wrong)
            .arg(logLines));
    say(QStringLiteral("resident memory after %1 scans -> after %2: station %3 -> %4 KiB (%5 %), "
                       "server %6 -> %7 KiB (%8 %)")
            .arg(warmUp)
            .arg(done)
            .arg(afterWarmUp.stationKiB)
            .arg(last.stationKiB)
            .arg(growth(afterWarmUp.stationKiB, last.stationKiB), 0, 'f', 1)
            .arg(afterWarmUp.serverKiB)
            .arg(last.serverKiB)
            .arg(growth(afterWarmUp.serverKiB, last.serverKiB), 0, 'f', 1));
    const bool flat = growth(afterWarmUp.stationKiB, last.stationKiB) <= 10.0 &&
                      growth(afterWarmUp.serverKiB, last.serverKiB) <= 10.0;
    const bool ok = done == scans && wrong == 0 && flat;
    say(ok ? QStringLiteral("soak passed") : QStringLiteral("soak FAILED"));
    // The last hand-offs end before their folder goes.
    QTest::qWait(1000);
    return ok ? 0 : 1;
}
