/*
 * Shared helpers for the GUI tests: event-loop waits, script evaluation in a page, a local HTTPS
 * portal with fixed pages, an answerer for modal windows and log reading. TestPortal registers all
 * its routes before starting its server; handlers run on server threads, so every list they fill
 * is guarded by one mutex and read back as copies. ModalAnswerer polls from a timer on the
 * application object; that timer outlives the answerer and reads two shared flags to know when to
 * stop.
 */
#include "ShellHarness.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace velka::test {

// The event loop keeps running while polling, so page scripts, timers and network replies make
// progress during the wait.
bool WaitFor(const std::function<bool()>& condition, int milliseconds) {
    return QTest::qWaitFor(condition, milliseconds);
}

QVariant Eval(QWebEnginePage& page, const QString& script) {
    // Shared: a late answer after a time-out must not write into a finished frame.
    auto result = std::make_shared<std::optional<QVariant>>();
    // The callback runs on the UI thread once the engine answers, which only happens while the
    // event loop spins in the wait below.
    page.runJavaScript(script, [result](const QVariant& value) { *result = value; });
    WaitFor([&] { return result->has_value(); }, 10000);
    // After ten seconds with no answer the result is an invalid QVariant, so callers comparing it
    // simply see a mismatch.
    return result->value_or(QVariant());
}

std::string RecordingPage() {
    // The input has autofocus, so keys sent to the window reach the document and are recorded in
    // window.keys.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>portal</title></head>
<body><input id="field" autofocus>
<script>
window.received = [];
window.keys = [];
document.addEventListener('keydown', function (e) { window.keys.push(e.key); });
window.chrome.webview.addEventListener('message', function (e) { window.received.push(e.data); });
</script></body></html>)";
}

std::string DownloadBody() {
    std::string body;
    // Appends numbered lines until at least 256 KiB are reached; the last line may go slightly
    // past. Because each line carries its own number, a shifted or missing stretch changes the
    // content.
    for (int i = 0; body.size() < 256 * 1024; ++i) {
        body += "statement line " + std::to_string(i) + "\n";
    }
    return body;
}

TestPortal::TestPortal() {
    auto& http = server_.http();
    http.Get("/VelkaV2/Velka", [this](const httplib::Request& request, httplib::Response& reply) {
        Record(request);
        // The connection check gets a plain OK and is left out of entryQueries_; its path is still
        // recorded above.
        if (request.get_param_value("VelkaPCCheckConnection") == "true") {
            reply.set_content("OK", "text/plain");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Stores everything after the first question mark, or an empty string when the request
            // has none, so an entry with no query still adds one element.
            const size_t query = request.target.find('?');
            entryQueries_.push_back(query == std::string::npos ? std::string()
                                                               : request.target.substr(query + 1));
        }
        reply.set_content(page, "text/html; charset=utf-8");
    });
    http.Get("/VelkaV2/velkapfx/version",
             [this](const httplib::Request& request, httplib::Response& reply) {
                 Record(request);
                 // The delay is applied before answering; kVersionAnswered is added after it, so
                 // paths() shows whether other requests arrived while the answer was held back.
                 std::this_thread::sleep_for(std::chrono::milliseconds(versionDelayMs.load()));
                 if (versionStatus != 200) {
                     reply.status = versionStatus;
                 } else {
                     reply.set_content("0.0.1", "text/plain");
                 }
                 std::lock_guard lock(mutex_);
                 paths_.push_back(kVersionAnswered);
             });
    // A page for frames: tells its parent whether the client's channel reaches into it.
    http.Get("/frame", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(R"(<!doctype html><script>
parent.postMessage({transport: typeof qt !== 'undefined' && !!qt.webChannelTransport,
                    api: !!(window.chrome && window.chrome.webview)}, '*');
</script>)",
                          "text/html");
    });
    // A page for new windows: its title, and whether the client's channel reaches into it.
    http.Get("/popup", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(R"(<!doctype html><html><head><title>popup page</title></head><body>
<script>
window.report = {transport: typeof qt !== 'undefined', api: !!(window.chrome && window.chrome.webview),
                  stored: localStorage.getItem('velka-test')};
</script></body></html>)",
                          "text/html; charset=utf-8");
    });
    // A page for frames that asks for a new window with the address it is given.
    http.Get("/frame/opener", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content(R"(<!doctype html><script>
window.open(new URLSearchParams(location.search).get('open'));
</script>)",
                          "text/html");
    });
    // Sends the browser on to the address it is given.
    http.Get("/redirect", [](const httplib::Request& request, httplib::Response& reply) {
        // The target comes straight from the query, so a test can point the redirect at any
        // origin.
        reply.set_redirect(request.get_param_value("to"));
    });
    // A name that would lead out of the download folder.
    http.Get("/download/traversing", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_header("Content-Disposition",
                         R"(attachment; filename="../.config/autostart/evil.desktop")");
        reply.set_content(DownloadBody(), "application/octet-stream");
    });
    http.Get("/download/statement", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_header("Content-Disposition", R"(attachment; filename="statement.pdf")");
        reply.set_content(DownloadBody(), "application/octet-stream");
    });
    // Promises the whole body, sends half of it and then waits for the client to give up.
    http.Get("/download/stalled", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_header("Content-Disposition", R"(attachment; filename="stalled.pdf")");
        const std::string body = DownloadBody();
        reply.set_content_provider(body.size(), "application/octet-stream",
                                   [body](size_t offset, size_t, httplib::DataSink& sink) {
                                       // The first call sends the whole first half in one write.
                                       // Later calls send nothing; they wait 50 ms and keep the
                                       // response open only while the client still reads. With a
                                       // 262,144-byte body, 131,072 bytes arrive and the rest
                                       // never does.
                                       if (offset < body.size() / 2) {
                                           sink.write(body.data() + offset,
                                                      body.size() / 2 - offset);
                                           return true;
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       return sink.is_writable();
                                   });
    });
    // A quick 404 answers the engine's icon request instead of leaving it unrouted.
    http.Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& reply) { reply.status = 404; });
    // Started last, so no request can arrive before every route is in place.
    server_.Start();
}

void TestPortal::Record(const httplib::Request& request) {
    // Called from server threads, so the path list is only touched under the mutex.
    std::lock_guard lock(mutex_);
    paths_.push_back(request.path);
}

std::vector<std::string> TestPortal::entryQueries() const {
    std::lock_guard lock(mutex_);
    return entryQueries_;
}

std::vector<std::string> TestPortal::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

ModalAnswerer::ModalAnswerer(std::function<bool(QWidget*)> handler)
    : answered_(std::make_shared<bool>(false)), stopped_(std::make_shared<bool>(false)) {
    // The timer is owned by the application, not by this object, and captures only the shared
    // flags. After the answerer is gone, its next tick still reads valid memory and deletes
    // itself.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, handler, answered = answered_, stopped = stopped_] {
                         // The timer deletes itself once destruction or a finished answer is seen,
                         // so answering stops after the first handled window.
                         if (*stopped || *answered) {
                             timer->deleteLater();
                             return;
                         }
                         // While the handler returns false, polling continues every 20 ms and the
                         // same or a later modal window is offered again.
                         if (QWidget* modal = QApplication::activeModalWidget()) {
                             *answered = handler(modal);
                         }
                     });
    timer->start();
}

// Only sets the flag; the timer notices it on its next tick.
ModalAnswerer::~ModalAnswerer() {
    *stopped_ = true;
}

std::string LogText(const TempHome& home) {
    return ReadFileBytes(home / ".velkapc/velkapc.log");
}

int CountOccurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Searching again one character past each match counts overlapping matches: "aa" occurs twice
    // in "aaa". An empty part matches at every position, giving text.size() + 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace velka::test
