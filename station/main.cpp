// The station's entry: initialise Qt, create Form1 (which opens the link to
// the application server) and run the event loop until the window is closed.

#include "error/error.h"
#include "station/Unit1.h"
#include "station/last_chance_report.h"
#include "station/station_settings.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char HelpText[] = "Usage: tessel\n"
                        "\n"
                        "The operator station of a Tessel line: one window, no options. It writes\n"
                        "VPD.TXT into the folder it is started in and runs send.bat there; its\n"
                        "application server's address is built in (port 211), and set in a\n"
                        "released program with tessel-stamp. The desktop entry starts it in\n"
                        "~/Tessel. See man tessel.\n"
                        "\n"
                        "  --version  Show the version and the built-in server, and exit.\n"
                        "  --help     Show this text.\n";

} // namespace

int main(int argc, char *argv[]) {
    // The window takes no options; these two only inform, and need no
    // display, so they are answered before Qt opens one.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessel %s\n%s", TESSEL_VERSION, qPrintable(StationSettings::Description()));
        return StationSettings::BlockDamage.isEmpty() ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(HelpText, stdout);
        return 0;
    }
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
