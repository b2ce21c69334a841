// tessel-bench-scan: the real window against a running tessel-apserver, the
// serial typed into Edit1 and Enter pressed, timed from the Enter key to the
// completion line in Memo1. The scan handler runs inside the key event, so
// the key click spans the whole scan. send.bat is a trivial one, started as
// the station always starts it.

#include "bench/sample_serials.h"
#include "bench/stats.h"
#include "dblink/remote_query.h"
#include "station/Unit1.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "vpd/hand_off.h"
#include "vpd/lookups.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>

#include <cstdio>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

QString option(const QStringList &args, const QString &name, const QString &fallback = {}) {
    const int i = args.indexOf(name);
    if (i >= 0 && i + 1 < args.size())
        return args[i + 1];
    if (fallback.isNull())
        throw std::runtime_error(name.toStdString() + " is required");
    return fallback;
}

void print(const char *key, const Summary &s) {
    std::printf("%s.median_us %.3f\n%s.p99_us %.3f\n", key, s.median, key, s.p99);
    std::fflush(stdout);
}

// Until the send.bat processes this program started have ended, as on a line,
// where scans are seconds apart: a spawn costs several times more while the
// last one still runs on the other core. At most a second.
void waitForChildren() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000) {
        bool any = false;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty())
                any = true;
        }
        if (!any)
            return;
        QThread::usleep(200);
    }
}

template <typename F> Summary timeEach(int runs, F &&step) {
    std::vector<double> micros;
    for (int i = 0; i < runs; ++i) {
        waitForChildren();
        QElapsedTimer clock;
        clock.start();
        step(i);
        micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
    }
    return summarize(micros);
}

// The floor for the hand-off: the same command started by a bare posix_spawn,
// reaped by a thread of its own so that no zombie stays.
void spawnSendBat() {
    const char *argv[] = {"/bin/sh", "send.bat", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        throw std::runtime_error("posix_spawn failed");
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

// The lookups of one scan alone, through the window's own RemoteQuery.
void lookupsAlone(TForm1 &form, ScanKind kind, const QString &serial) {
    const QString dialect = form.SocketConnection1->dialect();
    if (kind == ScanKind::Assembly) {
        form.ClientDataSet1->Open(lookupSql(dialect, LookupPath::AssemblyLookup), serial);
    } else {
        form.ClientDataSet1->Open(lookupSql(dialect, LookupPath::KeyPartLookup), serial);
        if (kind == ScanKind::StatusFallback)
            form.ClientDataSet1->Open(lookupSql(dialect, LookupPath::StatusLookup), serial);
    }
    form.ClientDataSet1->Close();
}

// Where a scan's time goes: the lookups alone, and the hand-off alone.
void breakdown(TForm1 &form, const SampleSerials &samples, int count) {
    for (ScanKind kind : AllScanKinds) {
        const QStringList &serials = samples.of(kind);
        const Summary s =
            timeEach(count, [&](int i) { lookupsAlone(form, kind, serials[i % serials.size()]); });
        print(qPrintable(QStringLiteral("scan.part.lookup.%1").arg(scanKindName(kind))), s);
    }
    QFile lastVpd(QStringLiteral("VPD.TXT"));
    if (!lastVpd.open(QIODevice::ReadOnly))
        throw std::runtime_error("no VPD.TXT after the scans");
    const QByteArray vpd = lastVpd.readAll();
    print("scan.part.handoff", timeEach(count, [&](int) { startSendBat(vpd); }));
    print("scan.part.posix_spawn", timeEach(count, [](int) { spawnSendBat(); }));
    waitForChildren();
}

int run(const QStringList &args) {
    const SampleSerials samples = readSampleSerials(option(args, QStringLiteral("--samples")));
    const int count = option(args, QStringLiteral("--count"), QStringLiteral("1000")).toInt();
    const int warmup = option(args, QStringLiteral("--warmup"), QStringLiteral("100")).toInt();

    QTemporaryDir work;
    QFile sendBat(work.filePath(QStringLiteral("send.bat")));
    if (!sendBat.open(QIODevice::WriteOnly) || sendBat.write("true\n") < 0)
        throw std::runtime_error("cannot write send.bat");
    sendBat.close();
    QDir::setCurrent(work.path());

    // A box would wait for an operator: answer them all and count them as failures.
    for (int i = 0; i < 100; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);

    StationSettings::Address = QStringLiteral("127.0.0.1");
    StationSettings::Port = option(args, QStringLiteral("--port")).toUShort();
    TForm1 form;
    form.show();
    QApplication::setActiveWindow(&form);
    QTest::keyClicks(form.edtMBNAME, QStringLiteral("MB-BENCH"));
    QTest::keyClicks(form.edtBPNAME, QStringLiteral("BP-BENCH"));
    QTest::keyClicks(form.edtBPTYPE, QStringLiteral("2U"));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    if (!form.Edit1->isEnabled())
        throw std::runtime_error("the board-run entries were not confirmed");

    // Each scan is taken in turn with its floor (its lookups alone and a bare
    // spawn), and judged by its own distance to it: a spawn's cost swings with
    // what the machine's other core is doing, so floors measured apart from
    // the scans would not be theirs.
    for (ScanKind kind : AllScanKinds) {
        const QStringList &serials = samples.of(kind);
        std::vector<double> micros, overFloor;
        for (int i = 0; i < warmup + count; ++i) {
            const QString &serial = serials[i % serials.size()];
            double scan = 0, floor = 0;
            for (int turn = 0; turn < 3; ++turn) {
                const int what = (turn + i) % 3;
                waitForChildren();
                if (what == 0) {
                    QTest::keyClicks(form.Edit1, serial);
                    const int linesBefore = form.Memo1->blockCount();
                    QElapsedTimer clock;
                    clock.start();
                    QTest::keyClick(form.Edit1, Qt::Key_Return);
                    scan = double(clock.nsecsElapsed()) / 1000.0;
                    const QString last = form.Memo1->document()->lastBlock().text();
                    if ((form.Memo1->blockCount() <= linesBefore && linesBefore > 1) ||
                        !last.endsWith(QStringLiteral("已完成")))
                        throw std::runtime_error("no completion line after a scan: " +
                                                 last.toStdString());
                    if (!takeAnsweredMessageBoxes().isEmpty() || !form.Edit1->text().isEmpty())
                        throw std::runtime_error("the scan failed: " + last.toStdString());
                } else {
                    QElapsedTimer clock;
                    clock.start();
                    if (what == 1)
                        lookupsAlone(form, kind, serial);
                    else
                        spawnSendBat();
                    floor += double(clock.nsecsElapsed()) / 1000.0;
                }
                // Painting and the hand-off's bookkeeping happen between scans,
                // as they would while the operator reaches for the next unit.
                QCoreApplication::processEvents();
            }
            if (i >= warmup) {
                micros.push_back(scan);
                overFloor.push_back(scan - floor);
            }
        }
        const QString key = QStringLiteral("scan.%1").arg(scanKindName(kind));
        print(qPrintable(key), summarize(micros));
        print(qPrintable(key + QStringLiteral(".over_floor")), summarize(overFloor));
    }
    breakdown(form, samples, count);
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        return run(app.arguments());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tessel-bench-scan: %s\n", e.what());
        return 1;
    }
}
