// tessel-bench-startup: exec of the real station until its window is mapped
// on the X server, several runs. The window is created only after the link
// to the server is open, so a mapped "Tessel" window is a connected one.
// Also reads the station's peak resident memory once the window is up.
// Needs DISPLAY (a private Xvfb without a window manager) and a server on the
// station's built-in address.

#include "bench/stats.h"
#include "db/fail.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

QByteArray windowName(xcb_connection_t *x, xcb_window_t window) {
    const auto cookie =
        xcb_get_property(x, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(x, cookie, nullptr);
    if (!reply)
        return {};
    const QByteArray name(static_cast<const char *>(xcb_get_property_value(reply)),
                          xcb_get_property_value_length(reply));
    std::free(reply);
    return name;
}

// The next top-level window mapped, or 0 when none came before the deadline.
xcb_window_t waitForMap(xcb_connection_t *x, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const xcb_window_t window =
                mapped ? reinterpret_cast<xcb_map_notify_event_t *>(event)->window : 0;
            std::free(event);
            if (mapped)
                return window;
        }
        if (xcb_connection_has_error(x))
            fail(QStringLiteral("the X connection broke"));
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0)
            return 0;
        pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
        poll(&fd, 1, left);
    }
}

qint64 statusKb(qint64 pid, const char *field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int run(const QStringList &args) {
    if (args.size() < 3)
        fail(QStringLiteral("usage: tessel-bench-startup TESSEL RUNS"));
    const QString program = args[1];
    const int runs = args[2].toInt();
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x))
        fail(QStringLiteral("cannot open the X display"));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    std::vector<double> startMs, peakKb;
    for (int i = 0; i < runs; ++i) {
        QProcess station;
        station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        station.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        station.start(program, {});
        if (!station.waitForStarted(10000))
            fail(QStringLiteral("cannot start ") + program);
        const xcb_window_t window = waitForMap(x, 20000);
        const double elapsed = double(clock.nsecsElapsed()) / 1e6;
        if (!window)
            fail(QStringLiteral("no window was mapped within 20 s"));
        const QByteArray name = windowName(x, window);
        if (name != "Tessel")
            fail(QStringLiteral("the window mapped was \"%1\", not the station's")
                     .arg(QString::fromUtf8(name)));
        // The first paint and the frame fitting follow the map.
        QThread::msleep(500);
        const qint64 peak = statusKb(station.processId(), "VmHWM:");
        station.terminate();
        if (!station.waitForFinished(5000)) {
            station.kill();
            station.waitForFinished(5000);
        }
        // Unmap and destroy notifications of this run are not the next run's map.
        while (xcb_generic_event_t *event = xcb_poll_for_event(x))
            std::free(event);
        startMs.push_back(elapsed);
        peakKb.push_back(double(peak));
    }
    xcb_disconnect(x);
    const Summary start = summarize(startMs);
    std::printf("startup.median_ms %.3f\nstartup.p99_ms %.3f\nstartup.runs %d\n"
                "startup.peak_rss_kb %.0f\n",
                start.median, start.p99, runs, *std::max_element(peakKb.begin(), peakKb.end()));
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    try {
        return run(app.arguments());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tessel-bench-startup: %s\n", e.what());
        return 1;
    }
}
