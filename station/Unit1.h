#pragma once
// Form1, the station's one window: the board-run entries, the scan field and
// the operator log. Its logic lives in its event handlers; errors they raise
// are shown by the standard error display (station/handler_dispatch.h).
//
// The controls keep the names of the window's design, which are the
// contract; what each one is in the operator's work:
//   edtMBNAME, edtBPNAME, edtBPTYPE  the board-run entries: mainboard name,
//                        backplane name, backplane type; locked while scanning
//   Button1              confirm: checks the entries, locks them, starts scanning
//   Button2              clear: back to the entries, every field and the log empty
//   Edit1                the scan field: each serial ends with Enter, which runs
//                        one scan (Edit1KeyPress, Unit1_scan.cpp)
//   Memo1                the operator log: one line per scan, done or not found
//   Panel1               the black bar between the entries and the scanning
//   Label1 to Label4     the captions of Edit1, edtMBNAME, edtBPNAME, edtBPTYPE
//   Label5               the version
//   SocketConnection1    the link to tessel-apserver, open while the window lives
//   ClientDataSet1       the RemoteQuery every lookup of a scan runs through
//   DataSource1          ClientDataSet1's open result as a table, for DBGrid1
//   DBGrid1              a grid hidden beneath Memo1: it takes the focus when
//                        the window first shows and keeps the keys until a click
//   SimpleObjectBroker1  linked to nothing
// Handlers are named after their control and event: Button1Click,
// edtMBNAMEKeyPress.

#include <QChar>
#include <QWidget>

class DataSource;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class RemoteQuery;
class SocketConnection;

class TForm1 : public QWidget {
    Q_OBJECT
  public:
    // Builds the window from Unit1.ui and opens the link to the application
    // server; a failed link throws Error and no window exists.
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    SocketConnection *SocketConnection1;
    QObject *SimpleObjectBroker1; // linked to nothing
    RemoteQuery *ClientDataSet1;
    DataSource *DataSource1;
    QTableView *DBGrid1;
    QLineEdit *Edit1;
    QLabel *Label1;
    QLabel *Label2;
    QLineEdit *edtMBNAME;
    QLabel *Label3;
    QLineEdit *edtBPNAME;
    QLabel *Label4;
    QLineEdit *edtBPTYPE;
    QPushButton *Button1;
    QPushButton *Button2;
    QFrame *Panel1;
    QPlainTextEdit *Memo1;
    QLabel *Label5;

    // Event handlers. A key-press handler gets each typed character (Enter is
    // QChar(13)) before the field handles it; setting Key to QChar() swallows it.
    void Edit1KeyPress(QObject *Sender, QChar &Key); // the scan: Unit1_scan.cpp
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);
    void edtMBNAMEKeyPress(QObject *Sender, QChar &Key);
    void edtBPNAMEKeyPress(QObject *Sender, QChar &Key);

    // Appends one line at the end of the OperatorLog and keeps it in view.
    void appendLog(const QString &line);
};
