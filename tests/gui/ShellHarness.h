#pragma once

#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TempHome.h"
#include "TestHttpsServer.h"
#include "shell/Application.h"
#include "shell/StartServices.h"

class QWebEnginePage;
class QWidget;

namespace velka::test {

// Spins the event loop until the condition holds; false after the time-out.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 20000);

// Evaluates a script in the page and waits for its value.
QVariant Eval(QWebEnginePage& page, const QString& script);

// A portal page that records what reaches it: window.received (message event data) and
// window.keys (keydown keys).
std::string RecordingPage();

// What the portal's download links serve: some hundred kilobytes of text.
std::string DownloadBody();

// The local portal: its entry page and connection check under /VelkaV2, the version query, a
// page for new windows (/popup), frames (/frame, and /frame/opener?open=address, which asks for
// a new window), a redirect (/redirect?to=address) and downloads (/download/statement,
// /download/traversing, whose name leads out of the folder, and /download/stalled, which stops
// halfway).
class TestPortal {
  public:
    TestPortal();

    std::string origin() const { return server_.origin(); }
    std::string caPem() const { return server_.caPem(); }
    httplib::Server& http() { return server_.http(); }
    void Stop() { server_.Stop(); }

    // Query strings of the entry page requests, and paths of every request, in order; the
    // version answer, once sent, is recorded as kVersionAnswered.
    std::vector<std::string> entryQueries() const;
    std::vector<std::string> paths() const;
    static constexpr const char* kVersionAnswered = "(version answered)";

    std::string page = RecordingPage();
    // How the version query is answered: after this delay, with this status.
    std::atomic<int> versionDelayMs{0};
    std::atomic<int> versionStatus{200};

  private:
    void Record(const httplib::Request& request);

    TestHttpsServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> entryQueries_;
    std::vector<std::string> paths_;
};

// Answers the next modal window that the handler accepts (it returns true when done with
// it), polling while any event loop runs. Stops when destroyed.
class ModalAnswerer {
  public:
    explicit ModalAnswerer(std::function<bool(QWidget*)> handler);
    ~ModalAnswerer();
    bool answered() const { return *answered_; }

  private:
    std::shared_ptr<bool> answered_;
    std::shared_ptr<bool> stopped_;
};

// Text of the client's log (empty when there is none).
std::string LogText(const TempHome& home);
int CountOccurrences(const std::string& text, const std::string& part);

}  // namespace velka::test
