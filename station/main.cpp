// The station's entry: initialise Qt, create Form1 (which opens the link to
// the application server) and run the event loop until the window is closed.

#include "error/error.h"
#include "station/Unit1.h"
#include "station/last_chance_report.h"

#include <QApplication>
#include <memory>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);

    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>();
    } catch (const Error &error) {
        // Start-up failed: the window is never shown.
        showLastChanceReport(error);
        return 1;
    }
    Form1->show();
    return application.exec();
}
