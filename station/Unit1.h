#pragma once
// Form1, the station's one window: the board-run entries, the scan field and
// the operator log. Its logic lives in its event handlers; errors they raise
// are shown by the standard error display (station/handler_dispatch.h).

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
