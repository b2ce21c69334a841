#include "station/Unit1.h"

#include "dblink/remote_query.h"
#include "station/data_source.h"
#include "station/form_keyboard.h"
#include "station/handler_dispatch.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "ui_Unit1.h"
#include "vpd/time_stamp.h"
#include "vpd/trimmed_text.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <cwchar>
#include <windows.h>
#endif

namespace {

// The design keeps font sizes in pixels (the dynamic property
// "fontPixelSize"), which Qt Designer's font property cannot hold.
void applyDesignPixelSizes(QWidget *form) {
    QList<QWidget *> widgets{form};
    widgets += form->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        const QVariant pixels = widget->property("fontPixelSize");
        if (!pixels.isValid())
            continue;
        QFont font = widget->font();
        font.setPixelSize(pixels.toInt());
        widget->setFont(font);
    }
}

// The design gives the outer size, frame and caption bar included. The frame
// is known only once a window manager has framed the window, so the client
// size is corrected then, once; without a frame the two are the same.
void placeOuterFrame(QWidget *window, const QRect &outer) {
    window->move(outer.topLeft());
    window->resize(outer.size());
    class FrameFit : public QObject {
      public:
        FrameFit(QWidget *window, QRect outer) : QObject(window), window_(window), outer_(outer) {
            window->installEventFilter(this);
        }

      protected:
        bool eventFilter(QObject *, QEvent *event) override {
            const auto type = event->type();
            if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize)
                return false;
            const QRect frame = window_->frameGeometry();
            const QRect client = window_->geometry();
            if (window_->isVisible() && frame != client) {
                window_->removeEventFilter(this);
                window_->resize(outer_.size() - (frame.size() - client.size()));
                window_->move(outer_.topLeft());
                deleteLater();
            }
            return false;
        }

      private:
        QWidget *window_;
        QRect outer_;
    };
    new FrameFit(window, outer);
}

// The log's time stamps follow the regional settings: read at start-up and
// again whenever the system announces a change.
void followRegionalSettings(QWidget *form) {
    class RegionalSettingsWatch : public QObject {
      public:
        explicit RegionalSettingsWatch(QWidget *form) : QObject(form) {
            form->installEventFilter(this);
        }

      protected:
        bool eventFilter(QObject *, QEvent *event) override {
            if (event->type() == QEvent::LocaleChange)
                reloadRegionalFormats();
            return false;
        }
    };
    reloadRegionalFormats();
    new RegionalSettingsWatch(form);
#ifdef Q_OS_WIN
    // Qt for Windows does not turn the system's announcement of changed
    // regional settings (WM_SETTINGCHANGE "intl") into a LocaleChange.
    class RegionalSettingsAnnouncement : public QAbstractNativeEventFilter {
      public:
        bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override {
            const MSG *msg = static_cast<const MSG *>(message);
            if (msg->message == WM_SETTINGCHANGE && msg->lParam != 0 &&
                std::wcscmp(reinterpret_cast<const wchar_t *>(msg->lParam), L"intl") == 0)
                reloadRegionalFormats();
            return false;
        }
    };
    static RegionalSettingsAnnouncement announcement;
    QCoreApplication::instance()->installNativeEventFilter(&announcement);
#endif
}

// The validation dialog: caption "Error", the stop icon and one "Cancel"
// button that Enter, Esc, a click and the close box all answer.
void showValidationDialog(const QString &message) {
    showMessageBox({QStringLiteral("Error"), message, QMessageBox::Critical, QMessageBox::Cancel,
                    QMessageBox::Cancel});
}

} // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent) {
    Ui::TForm1 design;
    design.setupUi(this);
    DBGrid1 = design.DBGrid1;
    Edit1 = design.Edit1;
    Label1 = design.Label1;
    Label2 = design.Label2;
    edtMBNAME = design.edtMBNAME;
    Label3 = design.Label3;
    edtBPNAME = design.edtBPNAME;
    Label4 = design.Label4;
    edtBPTYPE = design.edtBPTYPE;
    Button1 = design.Button1;
    Button2 = design.Button2;
    Panel1 = design.Panel1;
    Memo1 = design.Memo1;
    Label5 = design.Label5;

    setObjectName(QStringLiteral("Form1"));
    applyDesignPixelSizes(this);
    Label5->adjustSize();
    placeOuterFrame(this, QRect(237, 79, 404, 429));

    SocketConnection1 =
        new SocketConnection(StationSettings::Address, StationSettings::Port,
                             StationSettings::ServerGUID, StationSettings::ServerName, this);
    SocketConnection1->setObjectName(QStringLiteral("SocketConnection1"));
    if (StationSettings::Tls)
        SocketConnection1->useTls(StationSettings::TlsAnchors);
    SimpleObjectBroker1 = new QObject(this);
    SimpleObjectBroker1->setObjectName(QStringLiteral("SimpleObjectBroker1"));
    ClientDataSet1 = new RemoteQuery(SocketConnection1, StationSettings::ProviderName, this);
    ClientDataSet1->setObjectName(QStringLiteral("ClientDataSet1"));
    DataSource1 = new DataSource(ClientDataSet1, this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DBGrid1->setModel(DataSource1);

    // The buttons are autoDefault (Unit1.ui), so Enter presses the one with
    // the focus; the window is no dialog, so Enter in a field presses none.
    connect(Button1, &QPushButton::clicked, this,
            [this] { runHandler([this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { runHandler([this] { Button2Click(Button2); }); });
    routeTypedCharacters(Edit1, [this](QChar &key) { Edit1KeyPress(Edit1, key); });
    routeTypedCharacters(edtMBNAME, [this](QChar &key) { edtMBNAMEKeyPress(edtMBNAME, key); });
    routeTypedCharacters(edtBPNAME, [this](QChar &key) { edtBPNAMEKeyPress(edtBPNAME, key); });
    for (QLineEdit *field : {edtMBNAME, edtBPNAME, edtBPTYPE, Edit1})
        selectAllOnFocus(field);
    trapKeysWhileClosed(DBGrid1, ClientDataSet1);
    followRegionalSettings(this);

    // Like a connected component finishing its loading: creation waits for
    // the link, and a failure ends it.
    SocketConnection1->Open();
}

TForm1::~TForm1() = default;

void TForm1::Button1Click(QObject *) {
    if (isBlankText(edtMBNAME->text())) {
        showValidationDialog(QStringLiteral("請輸入主板名稱!"));
        giveFocus(edtMBNAME);
        return;
    }
    if (isBlankText(edtBPNAME->text())) {
        showValidationDialog(QStringLiteral("請輸入背板名稱!"));
        giveFocus(edtBPNAME);
        return;
    }
    if (isBlankText(edtBPTYPE->text())) {
        showValidationDialog(QStringLiteral("請輸入背板類型!"));
        giveFocus(edtBPTYPE);
        return;
    }
    edtMBNAME->setEnabled(false);
    edtBPNAME->setEnabled(false);
    edtBPTYPE->setEnabled(false);
    Edit1->setEnabled(true);
    giveFocus(Edit1);
}

void TForm1::Button2Click(QObject *) {
    edtMBNAME->setEnabled(true);
    edtBPNAME->setEnabled(true);
    edtBPTYPE->setEnabled(true);
    edtMBNAME->clear();
    edtBPNAME->clear();
    edtBPTYPE->clear();
    Edit1->setEnabled(false);
    Edit1->clear();
    Memo1->clear();
    if (ClientDataSet1->Active())
        ClientDataSet1->Close();
}

void TForm1::edtMBNAMEKeyPress(QObject *, QChar &Key) {
    if (Key == QChar(13) && !isBlankText(edtMBNAME->text()))
        giveFocus(edtBPNAME);
}

void TForm1::edtBPNAMEKeyPress(QObject *, QChar &Key) {
    if (Key == QChar(13) && !isBlankText(edtBPNAME->text()))
        giveFocus(edtBPTYPE);
}

void TForm1::appendLog(const QString &line) {
    Memo1->appendPlainText(line);
    QTextCursor end = Memo1->textCursor();
    end.movePosition(QTextCursor::End);
    Memo1->setTextCursor(end);
    Memo1->ensureCursorVisible();
}
