// Form1 against a real tessel-apserver serving the demo database: layout,
// modes, confirm and clear, keyboard behaviour, the operator log and the
// standard error display. Boxes are answered through the message-box seam,
// except where the validation dialog itself is under test.

#include "db/plant_db.h"
#include "dblink/remote_query.h"
#include "error/error.h"
#include "station/Unit1.h"
#include "station/application_title.h"
#include "station/data_source.h"
#include "station/form_keyboard.h"
#include "station/handler_dispatch.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "tests/support/apserver_process.h"
#include "tests/support/station_window.h"
#include "vpd/time_stamp.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace {

// The two states the window moves between: in Setup the three entry fields are open and Edit1 is
// locked, in Scan it is the other way round. verifyMode() turns a value of this type into the
// enabled states it expects.
enum class Mode { Setup, Scan };

// The mode is held in nothing but the enabled states.
void verifyMode(const TForm1 &form, Mode mode) {
    // A failed check in here marks the running test as failed but returns from this helper alone,
    // so the calling test goes on with its next statement.
    const bool setup = mode == Mode::Setup;
    // The first four checks depend on the mode; the four after them expect the buttons, the log
    // and the grid to stay enabled in both. With Mode::Setup, setup is true, so the three entries
    // must be enabled and Edit1 disabled.
    QCOMPARE(form.edtMBNAME->isEnabled(), setup);
    QCOMPARE(form.edtBPNAME->isEnabled(), setup);
    QCOMPARE(form.edtBPTYPE->isEnabled(), setup);
    QCOMPARE(form.Edit1->isEnabled(), !setup);
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(form.Button2->isEnabled());
    QVERIFY(form.Memo1->isEnabled());
    QVERIFY(form.DBGrid1->isEnabled());
}

// Qt reports no focus widget while none of the application's windows is active, which is why
// init() waits for activation before a test may use this.
QWidget *focused() {
    return QApplication::focusWidget();
}

} // namespace

// The fixture for the Form1 tests. Qt Test runs the private slots as tests in the order they are
// declared, and runs a slot once for each row of the _data slot with the same name. The helpers
// further down are plain private methods, so they are not picked up as tests.
class TestWindow : public QObject {
    Q_OBJECT
  private slots:
    // initTestCase() runs once before the first test, while init() and cleanup() run around each
    // single data row. The server is therefore shared by the whole run and the window is new for
    // each row.
    void initTestCase();
    void init();
    void cleanup();

    void windowLayout();
    void controlLayout_data();
    void controlLayout();
    void startsInSetupModeWithTheGridFocused();

    void confirmReportsTheFirstBlankEntry_data();
    void confirmReportsTheFirstBlankEntry();
    void confirmLocksTheEntriesAsTyped();
    void confirmInScanModeOnlyFocusesTheScanField();
    void clearReturnsToSetupMode_data();
    void clearReturnsToSetupMode();
    void clearClosesAQueryLeftOpen();

    void enterInTheEntryFields_data();
    void enterInTheEntryFields();
    void modifiedEnterInTheEntryFieldsIsNoEnter_data();
    void modifiedEnterInTheEntryFieldsIsNoEnter();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void enterInAFieldPressesNoButton_data();
    void enterInAFieldPressesNoButton();
    void tabOrderSkipsDisabledFields_data();
    void tabOrderSkipsDisabledFields();
    void clickPlacesTheCaretKeyboardSelectsAll();
    void gridKeepsTheKeysWhileNoResultIsOpen();
    void gridShowsTheOpenResult();

    void validationDialogCloses_data();
    void validationDialogCloses();

    void logAppendsAndKeepsTheNewestLineInView();
    void timeStampsFollowAnnouncedRegionalChanges();
    void handlerErrorEndsTheHandlerAndIsShown();
    void keyPressHandlerErrorSwallowsTheKey();
    void linkClosedWhileIdleShowsNoBox();
    void closingTheWindowEndsTheLoopWithZero();

  private:
    // A real click on the button, so the click's focus change happens as well as the handler. The
    // call returns after the handler has finished, including a message box it opened, so an
    // expected answer must be queued beforehand.
    void confirm() { QTest::mouseClick(form->Button1, Qt::LeftButton); }
    // The click leaves the focus on Button2, which clearReturnsToSetupMode() checks afterwards.
    void clear() { QTest::mouseClick(form->Button2, Qt::LeftButton); }
    // Sets the texts directly rather than by typing, so no key handler runs and the focus stays
    // where it was. Tests that need the focus in a field click it afterwards.
    void fillEntries(const QString &mb, const QString &bp, const QString &type) {
        form->edtMBNAME->setText(mb);
        form->edtBPNAME->setText(bp);
        form->edtBPTYPE->setText(type);
    }
    // Three entries that are not blank are the precondition for confirm() to switch modes without
    // a box. Afterwards the focus is in Edit1 and the log is untouched.
    void enterScanMode() {
        fillEntries(QStringLiteral("MB-1"), QStringLiteral("BP-1"), QStringLiteral("T1"));
        confirm();
        verifyMode(*form, Mode::Scan);
    }

    // Members are destroyed in reverse order: the window first, then the server, and last the
    // directory that holds the server's database file. Keep this order of declaration, or the
    // directory would be removed under a running server.
    QTemporaryDir dir;
    std::unique_ptr<ApserverProcess> server;
    // Rebuilt by init() for each row; linkClosedWhileIdleShowsNoBox() replaces it once more with a
    // window that has another server.
    std::unique_ptr<TForm1> form;
};

// The order matters: the database file has to exist before the server gets its path, and the port
// is asked for after the start. A failed check here makes Qt Test skip the tests, as none of them
// could reach a server.
void TestWindow::initTestCase() {
    QVERIFY(dir.isValid());
    // Besides what the window itself asks for, two tests send this server a statement of their
    // own, SELECT ? AS SERIAL_NUMBER. The separate server in linkClosedWhileIdleShowsNoBox() gets
    // no such statement and starts without the option.
    server = std::make_unique<ApserverProcess>(
        createSqliteDatabase(dir.filePath(QStringLiteral("demo.sqlite")), plantdb::demoSql()),
        QStringList{QStringLiteral("--allow-other-queries")});
    QVERIFY(server->start());
    pointStationAt(server->port());
}

// Taking the recorded boxes first empties the record, so a test that counts boxes counts just its
// own. The window must also be active before the test starts, because focus checks and focus
// changes by key depend on it.
void TestWindow::init() {
    takeAnsweredMessageBoxes();
    form = std::make_unique<TForm1>();
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
}

// Qt Test calls this after a failed row too, so a window left in scan mode or with an open query
// does not reach the next row.
void TestWindow::cleanup() {
    form.reset();
    // A box that a test expected but did not use would answer the next test.
    while (!takeAnsweredMessageBoxes().isEmpty()) {
    }
}

void TestWindow::windowLayout() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Tessel"));
    // The offscreen platform draws no frame, so the outer rectangle is the
    // whole window.
    QCOMPARE(form->frameGeometry(), QRect(237, 79, 404, 429));
    // The font set on the form itself. The controls listed with 11 pixels in controlLayout_data()
    // have this same size, while the labels, entry fields and buttons are larger.
    QCOMPARE(form->font().family(), QStringLiteral("Noto Sans CJK TC"));
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(!form->font().bold());

    // The grid lies wholly inside the log and beneath it.
    QVERIFY(form->Memo1->geometry().contains(form->DBGrid1->geometry()));
    // childAt() returns the topmost child at a point, here the middle of the grid at (192, 283).
    // The log is a scroll area, so the widget found there may be its viewport instead of Memo1
    // itself; both count as the log lying on top.
    const QWidget *top = form->childAt(form->DBGrid1->geometry().center());
    QVERIFY(top && (top == form->Memo1 || form->Memo1->isAncestorOf(top)));

    QVERIFY(form->Memo1->isReadOnly());
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form->Memo1->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Hiding the bars does not remove them: the vertical bar still holds the scroll range, which
    // logAppendsAndKeepsTheNewestLineInView() reads.
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QCOMPARE(form->Panel1->palette().color(QPalette::Window), QColor(Qt::black));
    QCOMPARE(form->Panel1->frameShadow(), QFrame::Raised);
    QCOMPARE(form->Panel1->lineWidth(), 1);
    // Label5 has no row in controlLayout_data(); instead of a fixed rectangle its size must equal
    // what its own content asks for.
    QCOMPARE(form->Label5->size(), form->Label5->sizeHint());

    // Enter presses a button only while it has the focus
    // (enterPressesTheFocusedButton, enterInAFieldPressesNoButton).
    for (const QPushButton *button : {form->Button1, form->Button2})
        QVERIFY(!button->isDefault() && button->autoDefault());
}

// The expected state of a freshly built window, one row per control. The columns are fetched by
// name in controlLayout(), but the rows fill them by position.
void TestWindow::controlLayout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("takesFocus");

    // clang-format off
    auto row = [](const char *name, const char *kind, QRect geometry, const QString &text,
                  int pixels, bool bold, bool enabled, bool takesFocus) {
        // The values must be streamed in the order of the addColumn() calls and with exactly those
        // types, which is why the two C strings are converted here: name to QString and kind to
        // QByteArray. Qt Test checks the types at run time, not the compiler. The name serves both
        // as the row's title and as the key for the lookup.
        QTest::newRow(name) << QString::fromLatin1(name) << QByteArray(kind) << geometry << text
                            << pixels << bold << enabled << takesFocus;
    };
    row("Label1", "QLabel", {8, 160, 57, 20}, QStringLiteral("序號"), 16, true, true, false);
    row("Label2", "QLabel", {8, 8, 113, 20}, QStringLiteral("主板名稱"), 16, true, true, false);
    row("Label3", "QLabel", {8, 40, 113, 20}, QStringLiteral("背板名稱"), 16, true, true, false);
    row("Label4", "QLabel", {8, 72, 113, 20}, QStringLiteral("背板類型"), 16, true, true, false);
    row("DBGrid1", "QTableView", {8, 224, 369, 120}, QString(), 11, false, true, true);
    // The one control that starts disabled, since the window opens in setup mode. It is still
    // listed as taking the focus, because the focus policy is a property of its own and does not
    // change with the enabled state.
    row("Edit1", "QLineEdit", {104, 157, 257, 28}, QString(), 16, false, false, true);
    row("edtMBNAME", "QLineEdit", {104, 5, 257, 28}, QString(), 16, false, true, true);
    row("edtBPNAME", "QLineEdit", {104, 37, 257, 28}, QString(), 16, false, true, true);
    row("edtBPTYPE", "QLineEdit", {104, 69, 257, 28}, QString(), 16, false, true, true);
    row("Button1", "QPushButton", {64, 112, 75, 25}, QStringLiteral("確認"), 16, true, true, true);
    row("Button2", "QPushButton", {232, 112, 75, 25}, QStringLiteral("清除"), 16, true, true, true);
    // A strip four pixels high between the two halves of the window: the buttons above end at 112
    // + 25 = 137, the strip covers 144 to 147, and the scan field starts at 157.
    row("Panel1", "QFrame", {0, 144, 385, 4}, QString(), 11, false, true, false);
    // The log spans 8 to 384 across and 200 to 368 down, so the grid's 8 to 376 and 224 to 343
    // fall inside it, as windowLayout() requires.
    row("Memo1", "QPlainTextEdit", {8, 200, 377, 169}, QString(), 11, false, true, true);
    // clang-format on
}

void TestWindow::controlLayout() {
    QFETCH(QString, name);
    QFETCH(QByteArray, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(int, pixelSize);
    QFETCH(bool, bold);
    QFETCH(bool, enabled);
    QFETCH(bool, takesFocus);

    // The lookup goes by objectName, so each control must carry its member name as object name.
    // Several other tests find their fields and buttons the same way.
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->parentWidget(), form.get());
    // className() gives the most derived class that has its own meta object. A control replaced by
    // a subclass with Q_OBJECT would fail here even though it behaves like its base.
    QCOMPARE(control->metaObject()->className(), kind);
    QCOMPARE(control->geometry(), geometry);
    // Reads the caption through the property system, so one line serves labels, fields and
    // buttons. The grid, the log and the panel have no property called text; the invalid variant
    // turns into an empty string and matches the empty QString() in their rows.
    QCOMPARE(control->property("text").toString(), text);
    QCOMPARE(control->font().pixelSize(), pixelSize);
    QCOMPARE(control->font().bold(), bold);
    QCOMPARE(control->isEnabled(), enabled);
    // Tests the tab bit alone, so the strong and wheel policies, which include it, count as taking
    // the focus too. The cast makes the flags comparable with the bool column.
    QCOMPARE(bool(control->focusPolicy() & Qt::TabFocus), takesFocus);
    // The font must show every caption character, not a fallback box.
    const QFontMetrics metrics(control->font());
    for (QChar c : text)
        QVERIFY2(metrics.inFont(c), qPrintable(QStringLiteral("no glyph for ") + c));
}

// With the grid focused, keys typed before the operator clicks a field do not land in an entry.
// gridKeepsTheKeysWhileNoResultIsOpen() builds on this starting point.
void TestWindow::startsInSetupModeWithTheGridFocused() {
    verifyMode(*form, Mode::Setup);
    for (const QLineEdit *field : {form->edtMBNAME, form->edtBPNAME, form->edtBPTYPE, form->Edit1})
        QVERIFY(field->text().isEmpty());
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QCOMPARE(focused(), form->DBGrid1);
    QVERIFY(!form->ClientDataSet1->Active());
}

// The rows fix the order of the checks, which is mainboard, backplane name, then type, and what
// counts as blank. Where several entries are blank, just the first one is reported.
void TestWindow::confirmReportsTheFirstBlankEntry_data() {
    QTest::addColumn<QString>("mb");
    QTest::addColumn<QString>("bp");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("blankField");

    const QString mbMessage = QStringLiteral("請輸入主板名稱!");
    const QString bpMessage = QStringLiteral("請輸入背板名稱!");
    const QString typeMessage = QStringLiteral("請輸入背板類型!");
    // clang-format off
    QTest::newRow("all empty") << ""
                               << ""
                               << "" << mbMessage << "edtMBNAME";
    // The other two entries are filled, so the message can come from the mainboard entry alone:
    // three spaces count as nothing entered.
    QTest::newRow("mainboard only blanks") << "   "
                                           << "BP"
                                           << "T" << mbMessage << "edtMBNAME";
    // A tab, the control character 1 and a space: control characters count as blank in the same
    // way as spaces do.
    QTest::newRow("mainboard control characters") << "\t\x01 "
                                                  << ""
                                                  << "" << mbMessage << "edtMBNAME";
    QTest::newRow("both backplane entries empty") << "MB"
                                                  << ""
                                                  << "" << bpMessage << "edtBPNAME";
    QTest::newRow("backplane name blank") << "MB"
                                          << " \t"
                                          << "T" << bpMessage << "edtBPNAME";
    // Spaces around a text do not make it blank: " MB " passes the check, and the complaint is
    // about the type, which is two spaces.
    QTest::newRow("type blank") << " MB "
                                << "BP"
                                << "  " << typeMessage << "edtBPTYPE";
    // clang-format on
}

void TestWindow::confirmReportsTheFirstBlankEntry() {
    QFETCH(QString, mb);
    QFETCH(QString, bp);
    QFETCH(QString, type);
    QFETCH(QString, message);
    QFETCH(QString, blankField);

    // The log line is there to show later that a refused confirm leaves the log alone. The answer
    // must be queued before the click, because the box is opened and answered while confirm() is
    // still running.
    fillEntries(mb, bp, type);
    form->appendLog(QStringLiteral("earlier line"));
    queueMessageBoxAnswer(QMessageBox::Cancel);
    confirm();

    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes[0].text, message);
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Cancel));
    QCOMPARE(boxes[0].escapeButton, QMessageBox::Cancel);

    auto *field = form->findChild<QLineEdit *>(blankField);
    QCOMPARE(focused(), field);
    // Blanks stay, selected so that the next key replaces them.
    QCOMPARE(field->selectedText(), field->text());
    // The refused entries are compared with what was put in, so the blank check may not write a
    // trimmed text back.
    QCOMPARE(form->edtMBNAME->text(), mb);
    QCOMPARE(form->edtBPNAME->text(), bp);
    QCOMPARE(form->edtBPTYPE->text(), type);
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("earlier line"));
    verifyMode(*form, Mode::Setup);
}

// The entries carry leading and trailing blanks and a tab on purpose. Blanks matter for the check
// alone: the locked fields must show the text unchanged.
void TestWindow::confirmLocksTheEntriesAsTyped() {
    fillEntries(QStringLiteral("  MB-A "), QStringLiteral("\tBP-B"), QStringLiteral("T C  "));
    confirm();

    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
    verifyMode(*form, Mode::Scan);
    QCOMPARE(form->edtMBNAME->text(), QStringLiteral("  MB-A "));
    QCOMPARE(form->edtBPNAME->text(), QStringLiteral("\tBP-B"));
    QCOMPARE(form->edtBPTYPE->text(), QStringLiteral("T C  "));
    QCOMPARE(focused(), form->Edit1);
    QVERIFY(form->Edit1->text().isEmpty());
}

void TestWindow::confirmInScanModeOnlyFocusesTheScanField() {
    enterScanMode();
    form->Edit1->setText(QStringLiteral("SN123"));
    form->appendLog(QStringLiteral("a scan line"));
    // Entering scan mode has already put the focus in Edit1. Moving it to the log first makes sure
    // that the check below sees the effect of the second confirm and not a leftover.
    form->Memo1->setFocus();
    QCOMPARE(focused(), form->Memo1);

    confirm();

    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
    verifyMode(*form, Mode::Scan);
    QCOMPARE(focused(), form->Edit1);
    QCOMPARE(form->Edit1->text(), QStringLiteral("SN123"));
    QCOMPARE(form->edtMBNAME->text(), QStringLiteral("MB-1"));
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("a scan line"));
}

void TestWindow::clearReturnsToSetupMode_data() {
    QTest::addColumn<bool>("fromScanMode");
    // clang-format off
    QTest::newRow("setup mode") << false;
    QTest::newRow("scan mode") << true;
    // clang-format on
}

// The setup row fills the entries with a text, a blank and nothing, a combination confirm would
// refuse; clear does not check the entries and must raise no box. The scan row also leaves a
// serial in Edit1, which has to go as well.
void TestWindow::clearReturnsToSetupMode() {
    QFETCH(bool, fromScanMode);
    if (fromScanMode) {
        enterScanMode();
        form->Edit1->setText(QStringLiteral("SN-LEFT"));
    } else {
        fillEntries(QStringLiteral("MB"), QStringLiteral(" "), QString());
    }
    form->appendLog(QStringLiteral("line one"));
    form->appendLog(QStringLiteral("line two"));

    clear();

    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
    verifyMode(*form, Mode::Setup);
    for (const QLineEdit *field : {form->edtMBNAME, form->edtBPNAME, form->edtBPTYPE, form->Edit1})
        QVERIFY2(field->text().isEmpty(), qPrintable(field->objectName()));
    QVERIFY(form->Memo1->toPlainText().isEmpty());
    QCOMPARE(focused(), form->Button2);
    // Focus on Button2 is not enough; one Tab must lead on to the log, so the keyboard still works
    // from there after the fields have changed their enabled states.
    QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(focused(), form->Memo1);
}

void TestWindow::clearClosesAQueryLeftOpen() {
    // As an error would leave it after a lookup had opened it.
    enterScanMode();
    // The second argument fills the question mark, so the result is a single row with SN-OPEN and
    // depends on no table of the demo database. It stays open until something closes it, which is
    // clear's task here.
    form->ClientDataSet1->Open(QStringLiteral("SELECT ? AS SERIAL_NUMBER"),
                               QStringLiteral("SN-OPEN"));
    QVERIFY(form->ClientDataSet1->Active());

    clear();

    QVERIFY(!form->ClientDataSet1->Active());
    verifyMode(*form, Mode::Setup);
    clear(); // closing a closed query is harmless
    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
}

// Each row puts a text into one field and names the field that has the focus after Enter. The same
// name twice means that Enter stays put, as it does on a blank entry and on the type field, which
// is the last of the three.
void TestWindow::enterInTheEntryFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("focusAfter");

    // clang-format off
    QTest::newRow("mainboard filled") << "edtMBNAME"
                                      << "A"
                                      << "edtBPNAME";
    QTest::newRow("mainboard blanks") << "edtMBNAME"
                                      << "   "
                                      << "edtMBNAME";
    QTest::newRow("mainboard empty") << "edtMBNAME"
                                     << ""
                                     << "edtMBNAME";
    QTest::newRow("backplane name filled") << "edtBPNAME"
                                           << " B "
                                           << "edtBPTYPE";
    QTest::newRow("backplane name blank") << "edtBPNAME"
                                          << "\t"
                                          << "edtBPNAME";
    QTest::newRow("type filled: nothing") << "edtBPTYPE"
                                          << "C"
                                          << "edtBPTYPE";
    // clang-format on
}

void TestWindow::enterInTheEntryFields() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, focusAfter);

    // The other fields get texts of their own so that the selection check further down is not met
    // by an empty field. The field under test is then overwritten with the row's text.
    fillEntries(QStringLiteral("mb text"), QStringLiteral("bp text"), QStringLiteral("type text"));
    auto *start = form->findChild<QLineEdit *>(field);
    start->setText(text);
    QTest::mouseClick(start, Qt::LeftButton);
    QCOMPARE(focused(), start);

    QTest::keyClick(start, Qt::Key_Return);

    auto *expected = form->findChild<QLineEdit *>(focusAfter);
    QCOMPARE(focused(), expected);
    // A field reached by Enter has its whole text selected. Where the focus stays, this test
    // asserts nothing about the selection.
    if (expected != start)
        QCOMPARE(expected->selectedText(), expected->text());
    QCOMPARE(start->text(), text);  // the Enter is not typed into the field
    verifyMode(*form, Mode::Setup); // Enter never confirms
    QVERIFY(takeAnsweredMessageBoxes().isEmpty());

    // Other characters are typed as usual.
    QTest::keyClicks(focused(), QStringLiteral("x"));
    // Looking at the last character covers both outcomes. In the first row the x replaces the
    // selected "bp text" in edtBPNAME and leaves "x"; in the second the focus has stayed and the x
    // comes after the three spaces.
    QVERIFY(expected->text().endsWith(QLatin1Char('x')));
}

void TestWindow::modifiedEnterInTheEntryFieldsIsNoEnter_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    // Keys and modifiers are kept as int to fit the int columns and are turned back into Qt types
    // when the event is built. The keypad rows add KeypadModifier, as a real keypad key would.
    const int enter = Qt::Key_Return, keypad = Qt::Key_Enter;
    const int ctrl = Qt::ControlModifier, ctrlPad = Qt::ControlModifier | Qt::KeypadModifier;
    const int alt = Qt::AltModifier, altPad = Qt::AltModifier | Qt::KeypadModifier;
    // clang-format off
    QTest::newRow("Ctrl+Return, mainboard")              << "edtMBNAME" << enter  << ctrl;
    QTest::newRow("Ctrl+keypad Enter, mainboard")        << "edtMBNAME" << keypad << ctrlPad;
    QTest::newRow("Ctrl+Return, backplane name")         << "edtBPNAME" << enter  << ctrl;
    QTest::newRow("Ctrl+keypad Enter, backplane name")   << "edtBPNAME" << keypad << ctrlPad;
    QTest::newRow("Ctrl+Return, backplane type")         << "edtBPTYPE" << enter  << ctrl;
    QTest::newRow("Alt+Return, mainboard")               << "edtMBNAME" << enter  << alt;
    QTest::newRow("Alt+keypad Enter, mainboard")         << "edtMBNAME" << keypad << altPad;
    QTest::newRow("Alt+Return, backplane name")          << "edtBPNAME" << enter  << alt;
    QTest::newRow("Alt+keypad Enter, backplane name")    << "edtBPNAME" << keypad << altPad;
    QTest::newRow("Ctrl+Alt+Return, mainboard")          << "edtMBNAME" << enter  << (ctrl | alt);
    // clang-format on
}

// Ctrl+Enter types a line feed and Alt+Enter nothing, not Enter: the focus
// stays and nothing is typed, even though X11 gives both the text of Enter.
void TestWindow::modifiedEnterInTheEntryFieldsIsNoEnter() {
    QFETCH(QString, field);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    // With the fields filled, a plain Enter in the mainboard or backplane name field would move
    // the focus on. Staying put therefore shows that the modified key was told apart from it.
    fillEntries(QStringLiteral("mb text"), QStringLiteral("bp text"), QStringLiteral("type text"));
    auto *start = form->findChild<QLineEdit *>(field);
    QTest::mouseClick(start, Qt::LeftButton);
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        // The event is built by hand because it must carry the carriage return as its text, and
        // QTest::keyClick() has no parameter for that. A handler that looked at the text alone
        // would take this for Enter.
        QKeyEvent event(type, key, Qt::KeyboardModifiers(modifiers), QStringLiteral("\r"));
        QApplication::sendEvent(start, &event);
    }

    QCOMPARE(focused(), start);
    QCOMPARE(form->edtMBNAME->text(), QStringLiteral("mb text"));
    QCOMPARE(form->edtBPNAME->text(), QStringLiteral("bp text"));
    QCOMPARE(form->edtBPTYPE->text(), QStringLiteral("type text"));
    verifyMode(*form, Mode::Setup);
    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
}

// The third row leaves the entries empty and so expects the validation box instead of scan mode.
// The rows for Button2 cover both modes, as clearing is possible in either.
void TestWindow::enterPressesTheFocusedButton_data() {
    QTest::addColumn<bool>("scanMode");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("entriesFilled");

    const int enter = Qt::Key_Return, keypad = Qt::Key_Enter;
    // clang-format off
    QTest::newRow("Return on Button1 confirms")        << false << "Button1" << enter  << true;
    QTest::newRow("keypad Enter on Button1 confirms")  << false << "Button1" << keypad << true;
    QTest::newRow("Return on Button1 checks entries")  << false << "Button1" << enter  << false;
    QTest::newRow("Return on Button2 clears")          << true  << "Button2" << enter  << true;
    QTest::newRow("keypad Enter on Button2 clears")    << true  << "Button2" << keypad << true;
    QTest::newRow("Return on Button2 in setup mode")   << false << "Button2" << enter  << true;
    // clang-format on
}

// As the operator does it: Tab from the last field to the button, then Enter.
void TestWindow::enterPressesTheFocusedButton() {
    QFETCH(bool, scanMode);
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(bool, entriesFilled);

    if (scanMode)
        enterScanMode();
    else if (entriesFilled)
        fillEntries(QStringLiteral("MB"), QStringLiteral("BP"), QStringLiteral("T"));
    form->appendLog(QStringLiteral("a line"));
    // The last enabled field before the buttons depends on the mode. From there one Tab reaches
    // Button1 and a second one Button2.
    QLineEdit *last = scanMode ? form->Edit1 : form->edtBPTYPE;
    QTest::mouseClick(last, Qt::LeftButton);
    auto *pressed = form->findChild<QPushButton *>(button);
    QTest::keyClick(focused(), Qt::Key_Tab);
    if (pressed == form->Button2)
        QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(focused(), pressed);
    if (!entriesFilled)
        queueMessageBoxAnswer(QMessageBox::Cancel);

    // The keypad's Enter comes with KeypadModifier, so the test sends it that way; Return has no
    // modifier.
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(pressed, Qt::Key(key), modifiers);

    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    // Three outcomes are possible: Button2 clears, Button1 with filled entries switches to scan
    // mode, and Button1 with empty ones asks for the mainboard name and puts the focus there.
    if (pressed == form->Button2) {
        // Clear: setup mode, everything emptied, the focus stays.
        QVERIFY(boxes.isEmpty());
        verifyMode(*form, Mode::Setup);
        QVERIFY(form->edtMBNAME->text().isEmpty());
        QVERIFY(form->Memo1->toPlainText().isEmpty());
        QCOMPARE(focused(), form->Button2);
    } else if (entriesFilled) {
        QVERIFY(boxes.isEmpty());
        verifyMode(*form, Mode::Scan);
        QCOMPARE(focused(), form->Edit1);
    } else {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("請輸入主板名稱!"));
        verifyMode(*form, Mode::Setup);
        QCOMPARE(focused(), form->edtMBNAME);
    }
    // The key only pressed the button: nothing was typed anywhere.
    if (pressed != form->Button2)
        QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("a line"));
}

void TestWindow::enterInAFieldPressesNoButton_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    const int enter = Qt::Key_Return, keypad = Qt::Key_Enter;
    const int none = Qt::NoModifier, pad = Qt::KeypadModifier;
    const int ctrl = Qt::ControlModifier, ctrlPad = Qt::ControlModifier | Qt::KeypadModifier;
    // clang-format off
    QTest::newRow("Return, mainboard")             << "edtMBNAME" << "A"  << enter  << none;
    QTest::newRow("keypad Enter, mainboard")       << "edtMBNAME" << "A"  << keypad << pad;
    QTest::newRow("Return, blank mainboard")       << "edtMBNAME" << " "  << enter  << none;
    QTest::newRow("Return, backplane name")        << "edtBPNAME" << "B"  << enter  << none;
    QTest::newRow("Return, backplane type")        << "edtBPTYPE" << "C"  << enter  << none;
    QTest::newRow("keypad Enter, backplane type")  << "edtBPTYPE" << "C"  << keypad << pad;
    QTest::newRow("Ctrl+Return, backplane type")   << "edtBPTYPE" << "C"  << enter  << ctrl;
    QTest::newRow("Return, scan field")            << "Edit1"     << "NOSUCH01" << enter  << none;
    QTest::newRow("keypad Enter, scan field")      << "Edit1"     << "NOSUCH01" << keypad << pad;
    QTest::newRow("Ctrl+Return, scan field")       << "Edit1"     << "NOSUCH01" << enter  << ctrl;
    QTest::newRow("Ctrl+keypad Enter, scan field") << "Edit1"     << "NOSUCH01" << keypad << ctrlPad;
    // clang-format on
}

// Neither button is a default one that Enter in a field would press.
void TestWindow::enterInAFieldPressesNoButton() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    auto *start = form->findChild<QLineEdit *>(field);
    // Edit1 is disabled in setup mode and could not take the click below, so its rows enter scan
    // mode first. The rows for the entry fields need setup mode for the same reason.
    if (start == form->Edit1)
        enterScanMode();
    start->setText(text);
    QTest::mouseClick(start, Qt::LeftButton);
    // The spies are created after enterScanMode(), because that helper clicks Button1 itself.
    // Created earlier, they would start the scan rows with a count of one.
    QSignalSpy confirms(form->Button1, &QPushButton::clicked);
    QSignalSpy clears(form->Button2, &QPushButton::clicked);

    QTest::keyClick(start, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(confirms.count(), 0);
    QCOMPARE(clears.count(), 0);
    // The mode is the second witness: an Enter that reached a button in some way without a click
    // signal would still show up as a change of mode.
    verifyMode(*form, start == form->Edit1 ? Mode::Scan : Mode::Setup);
    QVERIFY(takeAnsweredMessageBoxes().isEmpty());
}

// Each row lists the stops in order, beginning with the first enabled field. Scan mode drops the
// three entries and starts at Edit1; the rest of the chain is the same.
void TestWindow::tabOrderSkipsDisabledFields_data() {
    QTest::addColumn<bool>("scanMode");
    QTest::addColumn<QStringList>("forwards");
    // clang-format off
    QTest::newRow("setup mode") << false
                                << QStringList{"edtMBNAME", "edtBPNAME", "edtBPTYPE", "Button1",
                                               "Button2",   "Memo1",     "DBGrid1"};
    QTest::newRow("scan mode") << true
                               << QStringList{"Edit1", "Button1", "Button2", "Memo1", "DBGrid1"};
    // clang-format on
}

void TestWindow::tabOrderSkipsDisabledFields() {
    QFETCH(bool, scanMode);
    QFETCH(QStringList, forwards);
    if (scanMode)
        enterScanMode();
    auto *first = form->findChild<QWidget *>(forwards.first());
    QTest::mouseClick(first, Qt::LeftButton);
    QCOMPARE(focused(), first);

    // Starts at 1 because the click above has already put the focus on the first stop. Each Tab
    // goes to the widget that has the focus at that moment, as it would from a keyboard.
    for (int i = 1; i < forwards.size(); ++i) {
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused()->objectName(), forwards[i]);
    }
    // Tab has brought the focus into the grid, which keeps it.
    QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(focused(), form->DBGrid1);

    // Backwards from the first field the grid is next.
    QTest::mouseClick(first, Qt::LeftButton);
    // The chain is a ring, so one step back from its first field arrives at its last stop, the
    // grid.
    QTest::keyClick(focused(), Qt::Key_Backtab);
    QCOMPARE(focused(), form->DBGrid1);
    // ...and from the log back to Button2.
    QTest::mouseClick(form->Memo1->viewport(), Qt::LeftButton);
    QCOMPARE(focused(), form->Memo1);
    // Shift+Tab can arrive as Key_Backtab or as Key_Tab with the Shift modifier. The step above
    // used the first form, this one uses the second.
    QTest::keyClick(focused(), Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focused(), form->Button2);
}

void TestWindow::clickPlacesTheCaretKeyboardSelectsAll() {
    fillEntries(QStringLiteral("mainboard"), QStringLiteral("backplane"), QStringLiteral("type"));
    // The click lands near the left edge and at half the field's height of 28. A field reached by
    // mouse gets a caret and no selection, whereas the Tab steps below must select the whole text.
    QTest::mouseClick(form->edtMBNAME, Qt::LeftButton, {}, QPoint(5, 14));
    QCOMPARE(focused(), form->edtMBNAME);
    QVERIFY(!form->edtMBNAME->hasSelectedText());

    QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(focused(), form->edtBPNAME);
    QCOMPARE(form->edtBPNAME->selectedText(), QStringLiteral("backplane"));
    QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(form->edtBPTYPE->selectedText(), QStringLiteral("type"));
    // Going backwards selects as well, even though this field was visited a moment before.
    QTest::keyClick(focused(), Qt::Key_Backtab);
    QCOMPARE(form->edtBPNAME->selectedText(), QStringLiteral("backplane"));
    // The next key replaces the selected text.
    QTest::keyClicks(focused(), QStringLiteral("Z"));
    QCOMPARE(form->edtBPNAME->text(), QStringLiteral("Z"));
}

void TestWindow::gridKeepsTheKeysWhileNoResultIsOpen() {
    QCOMPARE(focused(), form->DBGrid1);
    // The list holds both forms of Shift+Tab, the four arrows, both Enter keys and one letter.
    // None of them may move the focus away from the empty grid, and the letter must not turn up in
    // an entry field.
    const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys{
        {Qt::Key_Tab, {}},
        {Qt::Key_Backtab, Qt::ShiftModifier},
        {Qt::Key_Tab, Qt::ShiftModifier},
        {Qt::Key_Down, {}},
        {Qt::Key_Up, {}},
        {Qt::Key_Left, {}},
        {Qt::Key_Right, {}},
        {Qt::Key_Return, {}},
        {Qt::Key_Enter, Qt::KeypadModifier},
        {Qt::Key_A, {}}};
    for (const auto &[key, modifiers] : keys) {
        QTest::keyClick(form->DBGrid1, key, modifiers);
        QCOMPARE(focused(), form->DBGrid1);
    }
    for (const QLineEdit *field : {form->edtMBNAME, form->edtBPNAME, form->edtBPTYPE})
        QVERIFY(field->text().isEmpty());
    verifyMode(*form, Mode::Setup);

    // The keyboard cannot leave the grid here, but the mouse still can.
    QTest::mouseClick(form->edtMBNAME, Qt::LeftButton);
    QCOMPARE(focused(), form->edtMBNAME);
}

void TestWindow::gridShowsTheOpenResult() {
    // The grid reads from DataSource1 directly, so opening and closing ClientDataSet1 has to show
    // up in the row count, 1 and then 0, without the test refreshing anything.
    QCOMPARE(form->DBGrid1->model(), form->DataSource1);
    form->ClientDataSet1->Open(QStringLiteral("SELECT ? AS SERIAL_NUMBER"), QStringLiteral("SN-9"));
    QCOMPARE(form->DBGrid1->model()->rowCount(), 1);
    QCOMPARE(form->DBGrid1->model()->index(0, 0).data().toString(), QStringLiteral("SN-9"));
    form->ClientDataSet1->Close();
    QCOMPARE(form->DBGrid1->model()->rowCount(), 0);
}

// The four ways an operator can close the box. They must all end alike: focus in the mainboard
// field, setup mode, no modal window left.
void TestWindow::validationDialogCloses_data() {
    QTest::addColumn<QString>("how");
    // clang-format off
    QTest::newRow("enter") << "enter";
    QTest::newRow("escape") << "escape";
    QTest::newRow("click") << "click";
    QTest::newRow("close box") << "close box";
    // clang-format on
}

void TestWindow::validationDialogCloses() {
    QFETCH(QString, how);
    // A real box: the timer inspects and closes it from inside its own loop.
    QString caption, text;
    // The starting values are ones the expected box cannot have, such as no icon and a button
    // count of -1, so a box that was never inspected cannot pass by accident.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = -1;
    bool cancelFocused = false, noDefault = false, seen = false;
    // confirm() blocks for as long as the box is open. The timer keeps firing inside the box's own
    // event loop and is thus the one place from which this test can act on it. No answer is
    // queued, so the dialog really appears.
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, this, [&] {
        // Ticks that come before the box is visible are ignored and the next one tries again 20 ms
        // later. The tick that finds it stops the timer first, so the box is inspected and closed
        // once.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        closer.stop();
        seen = true;
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttonCount = box->buttons().size();
        QAbstractButton *cancel = box->button(QMessageBox::Cancel);
        cancelFocused = cancel && box->focusWidget() == cancel;
        // The box has no default button, so Enter works because Cancel holds the focus; both facts
        // are recorded before the box closes and asserted afterwards.
        noDefault = box->defaultButton() == nullptr;
        if (how == QLatin1String("enter"))
            QTest::keyClick(box->focusWidget(), Qt::Key_Return);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else if (how == QLatin1String("click"))
            QTest::mouseClick(cancel, Qt::LeftButton);
        else
            box->close();
    });
    closer.start();
    confirm(); // returns once the box has closed
    // Stops the timer also when no box ever came up; the check of seen then reports the failure.
    closer.stop();

    QVERIFY(seen);
    QCOMPARE(caption, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("請輸入主板名稱!"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttonCount, 1);
    QVERIFY(cancelFocused);
    QVERIFY(noDefault);
    QVERIFY(!QApplication::activeModalWidget());
    // Asks the form for its own focus child instead of the application's focus widget, so the
    // check does not depend on the window having become active again after the box closed.
    QCOMPARE(form->focusWidget(), form->edtMBNAME);
    verifyMode(*form, Mode::Setup);
}

void TestWindow::logAppendsAndKeepsTheNewestLineInView() {
    QStringList lines;
    for (int i = 1; i <= 40; ++i) {
        lines << QStringLiteral("%1 2024/5/6 上午 10:11:%2 Scan is done, a long line that wraps "
                                "at the log's right edge")
                     .arg(i)
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
        form->appendLog(lines.last());
    }
    // The lines are separated by single line breaks with none at the end, and wrapping on screen
    // adds none to the text.
    QCOMPARE(form->Memo1->toPlainText(), lines.join(QLatin1Char('\n')));

    // The log has grown past its height; the last line is in view.
    const QScrollBar *bar = form->Memo1->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // A separate cursor is moved to the end of the document, leaving the log's own cursor alone.
    // Its rectangle is in viewport coordinates, so lying inside the viewport means that the newest
    // line can be seen.
    QTextCursor end(form->Memo1->document());
    end.movePosition(QTextCursor::End);
    QVERIFY(form->Memo1->viewport()->rect().contains(form->Memo1->cursorRect(end)));
    // The operator cannot type into it.
    form->Memo1->setFocus();
    QTest::keyClicks(form->Memo1, QStringLiteral("typed"));
    QCOMPARE(form->Memo1->toPlainText(), lines.join(QLatin1Char('\n')));
}

void TestWindow::timeStampsFollowAnnouncedRegionalChanges() {
    const QDateTime afternoon(QDate(2026, 3, 7), QTime(15, 4, 5));
    // A default-constructed QLocale takes on the current default, so this keeps the locale to
    // compare with and to restore at the end.
    const QLocale before;
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    // Until the change is announced the station keeps the formats it read.
    QCOMPARE(stationTimeStampText(afternoon), timeStampText(afternoon, before));
    QEvent change(QEvent::LocaleChange);
    // sendEvent() delivers at once, so the new formats are in use on the next line. 15:04:05 then
    // reads 3:04:05 PM, in the short en_US form.
    QCoreApplication::sendEvent(form.get(), &change);
    QCOMPARE(stationTimeStampText(afternoon), QStringLiteral("3/7/26 3:04:05 PM"));

    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow. The change has to be announced again too, or the station would go on using the en_US
    // formats.
    QLocale::setDefault(before);
    QCoreApplication::sendEvent(form.get(), &change);
    QCOMPARE(stationTimeStampText(afternoon), timeStampText(afternoon, before));
}

void TestWindow::handlerErrorEndsTheHandlerAndIsShown() {
    enterScanMode();
    bool restRan = false;
    queueMessageBoxAnswer(QMessageBox::Ok);
    // runHandler() catches the error, shows it and returns false. The statement before the throw
    // has taken effect and the one after it has not.
    const bool finished = runHandler([&] {
        form->Edit1->setText(QStringLiteral("SN-1"));
        throw Error(QStringLiteral("EInOutError"), QStringLiteral("Disk full"));
        restRan = true;
    });

    QVERIFY(!finished);
    QVERIFY(!restRan);
    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    // The caption is checked twice: against the function that derives it from the program's path,
    // and against the literal name, so a mistake inside that function would show as well.
    QCOMPARE(boxes[0].caption, applicationTitle(QCoreApplication::applicationFilePath()));
    QCOMPARE(boxes[0].caption, QStringLiteral("test_window"));
    // The message gets a full stop when it ends without punctuation: "Disk full" becomes "Disk
    // full.", while "Refused!" below is shown as it is.
    QCOMPARE(boxes[0].text, QStringLiteral("Disk full."));
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    verifyMode(*form, Mode::Scan);
    // The error does not undo anything: the text set before the throw stays in the field and the
    // window stays in scan mode.
    QCOMPARE(form->Edit1->text(), QStringLiteral("SN-1"));

    queueMessageBoxAnswer(QMessageBox::Ok);
    runHandler([] { throw Error(QStringLiteral("EDatabaseError"), QStringLiteral("Refused!")); });
    // value(0) gives an empty request when no box was shown, so the comparison fails cleanly where
    // an index into an empty list would abort the run.
    QCOMPARE(takeAnsweredMessageBoxes().value(0).text, QStringLiteral("Refused!"));
}

void TestWindow::keyPressHandlerErrorSwallowsTheKey() {
    // The same routing as Form1's fields, with a handler that fails on Enter.
    QLineEdit field;
    int calls = 0;
    // The handler gets each typed character before the field does. It lets a and b through
    // unchanged and throws on character 13, which is what Enter arrives as.
    routeTypedCharacters(&field, [&](QChar &key) {
        ++calls;
        if (key == QChar(13))
            throw Error(QStringLiteral("ESocketError"),
                        QStringLiteral("Error reading from socket"));
    });
    field.show();
    QVERIFY(QTest::qWaitForWindowActive(&field));
    int returns = 0;
    // Counts the field's own reaction to Enter, which shows whether the key got past the failing
    // handler.
    connect(&field, &QLineEdit::returnPressed, this, [&] { ++returns; });

    QTest::keyClicks(&field, QStringLiteral("ab"));
    queueMessageBoxAnswer(QMessageBox::Ok);
    QTest::keyClick(&field, Qt::Key_Return);

    // Two letters and the Enter make three calls, so the handler did run for the key that was then
    // swallowed.
    QCOMPARE(calls, 3);
    QCOMPARE(field.text(), QStringLiteral("ab"));
    QCOMPARE(returns, 0); // the field never saw the Enter
    const QList<MessageBoxRequest> boxes = takeAnsweredMessageBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Error reading from socket."));
}

// A box that no key caused would catch the scanner's next serial: a server
// that hangs up while the window waits is noticed by the next scan, not here.
void TestWindow::linkClosedWhileIdleShowsNoBox() {
    // A server of its own, stopped under the idle window.
    ApserverProcess own(
        createSqliteDatabase(dir.filePath(QStringLiteral("own.sqlite")), plantdb::demoSql()));
    QVERIFY(own.start());
    // The port is a setting shared by the whole program. It points to the private server just
    // while this window is built and is restored right after, so later windows connect to the
    // common server again.
    const quint16 sharedPort = StationSettings::Port;
    StationSettings::Port = own.port();
    // The new window is built before the assignment destroys the one from init(), so for a moment
    // both exist.
    form = std::make_unique<TForm1>();
    StationSettings::Port = sharedPort;
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    fillEntries(QStringLiteral("MB"), QStringLiteral("BP"), QString());

    queueMessageBoxAnswer(QMessageBox::Ok); // so that a wrong box cannot hang the test
    own.stop();
    // The lost link is noticed by the event loop at some later point, so the check is repeated for
    // up to ten seconds instead of being made once.
    QTRY_VERIFY_WITH_TIMEOUT(!form->SocketConnection1->Connected(), 10000);
    // Gives a box that follows the disconnect with some delay time to appear before the count is
    // taken.
    QTest::qWait(200);
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
    verifyMode(*form, Mode::Setup);
    QCOMPARE(form->edtMBNAME->text(), QStringLiteral("MB"));
    showMessageBox({}); // takes the answer back
}

void TestWindow::closingTheWindowEndsTheLoopWithZero() {
    // The precondition for the rest: without this setting, closing the window would not end the
    // loop and exec() below would not return.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    // The close is scheduled before exec() because exec() blocks; the timer fires once the loop is
    // running. With a direct call the window would already be gone when the loop starts.
    QTimer::singleShot(0, form.get(), &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!form->isVisible());
    QVERIFY(takeAnsweredMessageBoxes().isEmpty()); // no question asked
}

// Supplies main() with the application object that widgets need and runs the slots of TestWindow.
// The class is declared in a source file, so its generated meta-object code has to be included
// after it.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
