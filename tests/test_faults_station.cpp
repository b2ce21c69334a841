// The real station window against a real tessel-apserver when things break:
// the server goes away between two scans, VPD.TXT cannot be created, or its
// write fails half-way. Whatever happens, no partial VPD.TXT is left for
// send.bat, send.bat does not start, no completion line is logged, Edit1
// keeps the serial, and Enter gives the right file once the fault is gone.
//
// Root writes into read-only folders, so the file-system faults are real
// mounts (a read-only or a full tmpfs) in a mount namespace of the test's own.

#include "dblink/remote_query.h"
#include "dblink/socket_error.h"
#include "station/Unit1.h"
#include "station/message_box.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/private_mounts.h"
#include "tests/support/station_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

const QString Serial = fixture::KeyPartSerial;

// send.bat leaves a line per run, so a run that should not have happened shows.
const QByteArray SendBat = "pwd >> ../handoff.log\n";

int handOffs(const QString &log) {
    return readFile(log).count('\n');
}

// The file-size limit of this process, for a write that fails half-way
// (EFBIG); SIGXFSZ is ignored so the write fails instead of the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(qint64 bytes) {
#ifndef Q_OS_WIN
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = rlim_t(bytes);
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
#else
        Q_UNUSED(bytes);
#endif
    }
    ~FileSizeLimit() {
#ifndef Q_OS_WIN
        if (active_)
            setrlimit(RLIMIT_FSIZE, &saved_);
#endif
    }
    bool active() const {
        return active_;
    }

  private:
    bool active_ = false;
#ifndef Q_OS_WIN
    rlimit saved_{};
#endif
};

} // namespace

class TestFaultsStation : public QObject {
    Q_OBJECT
  public:
    explicit TestFaultsStation(bool ownMounts) : ownMounts_(ownMounts) {}

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serverGoneBetweenScans();
    void fileNotWritten_data();
    void fileNotWritten();

  private:
    std::unique_ptr<TForm1> openStation();

    bool ownMounts_;
    QTemporaryDir dataDir_;
    std::unique_ptr<ApserverProcess> server_;
    QString startDir_;
    std::unique_ptr<QTemporaryDir> workDir_;
    QString stationDir_;
    QString handoffLog_;
    QByteArray expected_; // VPD.TXT of Serial, as a scan without faults writes it
};

void TestFaultsStation::initTestCase() {
    startDir_ = QDir::currentPath();
    server_ = std::make_unique<ApserverProcess>(
        createSqliteDatabase(dataDir_.filePath(QStringLiteral("plant.db")), scanFixtureSql()));
    QVERIFY(server_->start());
    for (int i = 0; i < 1000; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);

    // The right file, from a scan where nothing breaks.
    init();
    auto form = openStation();
    scan(*form, Serial);
    expected_ = readFile(fixture::VpdFile);
    QVERIFY(expected_.startsWith("[Mainboard]\r\n"));
    QTRY_COMPARE(handOffs(handoffLog_), 1);
    form.reset();
    cleanup();
}

// The station works in <work>/station; send.bat logs to <work>/handoff.log,
// outside any file system a test breaks.
void TestFaultsStation::init() {
    takeAnsweredMessageBoxes();
    workDir_ = std::make_unique<QTemporaryDir>();
    stationDir_ = workDir_->filePath(QStringLiteral("station"));
    handoffLog_ = workDir_->filePath(QStringLiteral("handoff.log"));
    QVERIFY(QDir().mkpath(stationDir_));
}

void TestFaultsStation::cleanup() {
    QDir::setCurrent(startDir_);
    if (server_->processId() == 0)
        QVERIFY(server_->start());
    if (ownMounts_)
        unmountFileSystem(stationDir_);
    workDir_.reset();
}

std::unique_ptr<TForm1> TestFaultsStation::openStation() {
    QDir::setCurrent(stationDir_);
    if (!QFile::exists(fixture::SendBatFile))
        writeFile(fixture::SendBatFile, SendBat);
    pointStationAt(server_->port());
    auto form = showStation();
    const QString x1 = QStringLiteral("X1");
    startShift(*form, {x1, x1, x1});
    return form;
}

void TestFaultsStation::serverGoneBetweenScans() {
    auto form = openStation();
    scan(*form, Serial);
    QCOMPARE(readFile(fixture::VpdFile), expected_);
    QTRY_COMPARE(handOffs(handoffLog_), 1);
    const QString log = form->Memo1->toPlainText();

    server_->stop();
    scan(*form, Serial);
    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    // Ends in "'", which sorts before ".": no period is added.
    QCOMPARE(boxes.first().text,
             socketErrorText(QAbstractSocket::ConnectionRefusedError, QStringLiteral("connect")));
    QCOMPARE(boxes.first().icon, QMessageBox::Critical);
    QCOMPARE(form->Edit1->text(), Serial);
    QVERIFY(!QFile::exists(fixture::VpdFile));
    QCOMPARE(form->Memo1->toPlainText(), log);

    // A second Enter while it is still away changes nothing.
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 1);
    QCOMPARE(form->Edit1->text(), Serial);

    QVERIFY(server_->start());
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    QCOMPARE(readFile(fixture::VpdFile), expected_);
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral(" : S/N(1MB0001) 已完成")));
    QTRY_COMPARE(handOffs(handoffLog_), 2);
    QCOMPARE(handOffs(handoffLog_), 2);
}

void TestFaultsStation::fileNotWritten_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("read-only folder")                 << "read-only" << "File access denied.";
    QTest::newRow("file system full")                 << "full" << "Disk full.";
    // The first write goes through in part, the next is refused: EFBIG.
    QTest::newRow("file size limit reached mid-file") << "size limit" << "I/O error 27.";
    // clang-format on
}

void TestFaultsStation::fileNotWritten() {
    QFETCH(QString, fault);
    QFETCH(QString, text);
    if (fault != QLatin1String("size limit")) {
        if (!ownMounts_)
            QSKIP("no mount namespace of our own here (unshare refused): cannot make a "
                  "read-only or full file system that binds root");
        QVERIFY(mountSmallFileSystem(stationDir_, 64));
    }
    auto form = openStation();
    const QString filler = QDir(stationDir_).filePath(QStringLiteral("filler"));

    std::unique_ptr<FileSizeLimit> limit;
    if (fault == QLatin1String("read-only")) {
        QVERIFY(remountReadOnly(stationDir_, true));
    } else if (fault == QLatin1String("full")) {
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (file.write(block) == block.size() && file.flush()) {
        }
    } else {
        limit = std::make_unique<FileSizeLimit>(100);
        if (!limit->active())
            QSKIP("no file size limit on this platform");
        QVERIFY(expected_.size() > 100);
    }

    scan(*form, Serial);
    limit.reset();

    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().text, text);
    QCOMPARE(boxes.first().icon, QMessageBox::Critical);
    QVERIFY(!QFile::exists(fixture::VpdFile));
    QCOMPARE(form->Edit1->text(), Serial);
    QCOMPARE(form->Memo1->toPlainText(), QString());
    QTest::qWait(300); // time for a wrongly started send.bat to show
    QCOMPARE(handOffs(handoffLog_), 0);

    // The fault cleared, Enter retries the same scan.
    if (fault == QLatin1String("read-only"))
        QVERIFY(remountReadOnly(stationDir_, false));
    else if (fault == QLatin1String("full"))
        QVERIFY(QFile::remove(filler));
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    QCOMPARE(readFile(fixture::VpdFile), expected_);
    QCOMPARE(form->Edit1->text(), QString());
    QVERIFY(form->Memo1->toPlainText().endsWith(QStringLiteral(" : S/N(1MB0001) 已完成")));
    QTRY_COMPARE(handOffs(handoffLog_), 1);
}

int main(int argc, char *argv[]) {
    // Before QApplication: a mount namespace needs a process of one thread.
    const bool ownMounts = enterOwnMountNamespace();
    QApplication app(argc, argv);
    TestFaultsStation test(ownMounts);
    return QTest::qExec(&test, argc, argv);
}

#include "test_faults_station.moc"
