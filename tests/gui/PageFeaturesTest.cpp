/*
 * Exercises the client's browser features from end to end through ClientFixture: portal origin
 * matching, pop-up windows, links sent to the default browser, downloads through the save dialog,
 * printing, page dialogs, file upload, and closing while a portal check is still waiting. Tests
 * script the page with Eval, poll with WaitFor, and answer modal dialogs through ModalAnswerer,
 * using Answer to pick a dialog type. Several tests end by posting GetVersion and waiting for one
 * reply, which shows the page bridge still works after the feature under test. DownloadTest adds
 * helpers that drive the save dialog; SilentServer is a loopback listener that accepts connections
 * and never replies.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "ClientFixture.h"
#include "shell/BrowserHost.h"
#include "shell/Downloads.h"
#include "shell/PopupWindows.h"
#include "shell/WebViewController.h"

namespace velka {
namespace {

using test::ClientFixture;
using test::Eval;
using test::ModalAnswerer;
using test::WaitFor;

// Sends one GetVersion request over the page bridge; tests follow it by waiting for ReceivedCount
// to reach 1.
const QString kPostGetVersion =
    QStringLiteral(R"(window.chrome.webview.postMessage('{"method":"GetVersion"}'))");

// Reads the length of the page's window.received array, which the tests expect to grow by one for
// each answered bridge request.
int ReceivedCount(QWebEnginePage& page) {
    return Eval(page, QStringLiteral("window.received.length")).toInt();
}

// Answers the next modal widget of type T with the action; the answerer stops after it.
template <typename T>
ModalAnswerer Answer(std::function<void(T&)> action) {
    // action is copied into the lambda, so it stays valid after Answer returns. Returning false
    // for a modal of any other type leaves that modal unanswered.
    return ModalAnswerer([action](QWidget* modal) {
        auto* widget = qobject_cast<T*>(modal);
        if (widget == nullptr) {
            return false;
        }
        action(*widget);
        return true;
    });
}

class PageFeaturesTest : public ClientFixture {
  protected:
    // Rewrites only portalOrigin in the install folder's velkapc.conf and keeps its other keys;
    // tests call it before Run.
    void SetPortalOrigin(const std::string& origin) {
        nlohmann::json conf =
            nlohmann::json::parse(test::ReadFileBytes(installFolder + "/velkapc.conf"));
        conf["portalOrigin"] = origin;
        test::WriteFileBytes(installFolder + "/velkapc.conf", conf.dump());
    }

    static std::vector<PopupWindow*> Popups(MainWindow& window) {
        return window.host().controller()->popups();
    }

    std::string PortalPort() const { return portal.origin().substr(portal.origin().rfind(':')); }
};

TEST_F(PageFeaturesTest, OriginWrittenInAnotherFormIsTheSamePortal) {
    // The host is written in upper case; the page must still load from lowercase localhost, and
    // the log must show the portal origin once, in lowercase, with no line about a non-portal
    // origin.
    SetPortalOrigin("https://LOCALHOST" + PortalPort());
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        EXPECT_EQ(page.url().host(), QStringLiteral("localhost"));
        Eval(page, kPostGetVersion);
        EXPECT_TRUE(WaitFor([&] { return ReceivedCount(page) == 1; }));
    });
    const std::string log = Log();
    EXPECT_EQ(test::CountOccurrences(log, "INFO - 入口網站來源: https://localhost" + PortalPort()),
              1)
        << log;
    EXPECT_EQ(log.find("非入口網站來源"), std::string::npos);
}

TEST_F(PageFeaturesTest, PortalWindowsOpenInTheClientWithoutThePageApi) {
    // A QPointer becomes null once its widget is deleted, so after Run it shows whether the popup
    // left open was destroyed along with the main window.
    QPointer<PopupWindow> left;
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, QStringLiteral("localStorage.setItem('velka-test', 'shared')"));

        // window.open: a window of the client, with the profile's storage, and closable by the
        // page.
        Eval(page, QStringLiteral("window.popup = window.open('/popup'); true"));
        ASSERT_TRUE(WaitFor([&] { return Popups(window).size() == 1; }));
        PopupWindow* popup = Popups(window)[0];
        ASSERT_TRUE(WaitFor([&] { return popup->windowTitle() == QStringLiteral("popup page"); }));
        EXPECT_TRUE(popup->isVisible());
        EXPECT_EQ(popup->page().url().path(), QStringLiteral("/popup"));
        EXPECT_EQ(Eval(popup->page(), QStringLiteral("JSON.stringify(window.report)")).toString(),
                  QStringLiteral(R"({"transport":false,"api":false,"stored":"shared"})"));
        EXPECT_EQ(popup->view().contextMenuPolicy(), Qt::CustomContextMenu);
        Eval(popup->page(), QStringLiteral("window.close()"));
        ASSERT_TRUE(WaitFor([&] { return Popups(window).empty(); }));

        // A link with a target: another window, closed by the user.
        Eval(page, QStringLiteral("var a = document.createElement('a'); a.href = '/popup';"
                                  "a.target = '_blank'; document.body.appendChild(a); a.click();"));
        ASSERT_TRUE(WaitFor([&] { return Popups(window).size() == 1; }));
        popup = Popups(window)[0];
        ASSERT_TRUE(WaitFor([&] { return popup->windowTitle() == QStringLiteral("popup page"); }));
        popup->close();
        ASSERT_TRUE(WaitFor([&] { return Popups(window).empty(); }));

        // The bridge still serves the main page.
        Eval(page, kPostGetVersion);
        EXPECT_TRUE(WaitFor([&] { return ReceivedCount(page) == 1; }));

        // One left open goes with the main window.
        Eval(page, QStringLiteral("window.open('/popup'); true"));
        ASSERT_TRUE(WaitFor([&] { return Popups(window).size() == 1; }));
        left = Popups(window)[0];
    });
    EXPECT_TRUE(left.isNull());
}

TEST_F(PageFeaturesTest, OtherAddressesGoToTheDefaultBrowser) {
    std::vector<std::string> opened;
    // Records each address instead of launching a browser, so the test can check exactly what
    // would have opened.
    adjust = [&](StartServices& services) {
        services.openInDefaultBrowser = [&](const std::string& url) { opened.push_back(url); };
    };
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        Eval(page, QStringLiteral("window.open('https://example.invalid/terms?x=1'); true"));
        ASSERT_TRUE(WaitFor([&] { return opened.size() == 1; }));
        // The portal's host and port under another scheme are another site.
        const QString other = QString::fromStdString(portal.origin())
                                  .replace(QStringLiteral("https:"), QStringLiteral("http:"));
        // The link goes to the portal's host and port over http, so the popup must not open inside
        // the client.
        Eval(page, QStringLiteral("var a = document.createElement('a'); a.href = '%1/popup';"
                                  "a.target = '_blank'; document.body.appendChild(a); a.click();")
                       .arg(other));
        ASSERT_TRUE(WaitFor([&] { return opened.size() == 2; }));
        // The pause gives a popup that opened by mistake time to appear before the test checks
        // that there are none.
        QTest::qWait(200);
        EXPECT_TRUE(Popups(window).empty());
        EXPECT_EQ(opened[0], "https://example.invalid/terms?x=1");
        EXPECT_EQ(opened[1], other.toStdString() + "/popup");
    });
}

class DownloadTest : public PageFeaturesTest {
  protected:
    // Both folders are created up front, so the save dialog can open in the download folder and
    // select files in the saved folder.
    DownloadTest() {
        std::filesystem::create_directories(savedFolder);
        std::filesystem::create_directories(downloadFolder.toStdString());
    }

    // A sentinel value for name: accept the dialog with the file name it offers.
    static constexpr const char* kAsOffered = "(as offered)";

    // Starts the download at the portal's path and answers the save dialog with name in the
    // saved folder (or what it offers for kAsOffered, or cancels it when empty); then runs
    // afterwards, once the dialog has closed. Returns the folder and file name the dialog
    // offered first.
    std::pair<QString, QString> Download(MainWindow& window, const QString& path,
                                         const std::string& name,
                                         const std::function<void()>& afterwards = {}) {
        std::pair<QString, QString> offered;
        // Runs on the first QFileDialog that opens. It records what was offered first, cancels
        // when name is empty, and otherwise accepts.
        ModalAnswerer answerer = Answer<QFileDialog>([&](QFileDialog& dialog) {
            offered = Offered(dialog);
            if (name.empty()) {
                dialog.reject();
                return;
            }
            if (name != kAsOffered) {
                // Selecting a full path in savedFolder overrides both the folder and the name the
                // dialog offered.
                dialog.selectFile(QString::fromStdString(savedFolder + "/" + name));
            }
            // accept is called through QDialog& because QFileDialog declares its override
            // protected; the call is virtual, so the file dialog's own accept still runs.
            static_cast<QDialog&>(dialog).accept();
            // Runs inside the answer, straight after the accept, so the test can change the target
            // folder before the client writes there.
            if (afterwards) {
                afterwards();
            }
        });
        QWebEnginePage& page = LoadedPage(window);
        // Navigating the page to the path starts the download, which opens the save dialog.
        Eval(page, QStringLiteral("location.href = '%1'; true").arg(path));
        EXPECT_TRUE(WaitFor([&] { return answerer.answered(); }));
        return offered;
    }

    // Returns the dialog's current folder and the text of its child named fileNameEdit, which
    // holds the offered file name.
    static std::pair<QString, QString> Offered(QFileDialog& dialog) {
        return {dialog.directory().absolutePath(),
                dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text()};
    }

    // Polls until the newest download window reports finished, then returns the last window seen.
    // Callers check the result against null.
    static DownloadWindow* Finished(MainWindow& window) {
        DownloadWindow* found = nullptr;
        WaitFor([&] {
            const auto windows = window.host().downloads()->windows();
            found = windows.empty() ? nullptr : windows.back();
            return found != nullptr && found->finished();
        });
        return found;
    }

    // home is a filesystem path, so / joins the folder name onto it.
    std::string savedFolder = home / "saved";
    // The user's download folder, in the test's home.
    QString downloadFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
};

TEST_F(DownloadTest, LandsCompleteUnderTheChosenName) {
    Run([&](MainWindow& window) {
        const auto offered = Download(window, QStringLiteral("/download/statement"), "mine.pdf");
        // The dialog opens in the user's download folder and offers the server's name,
        // statement.pdf.
        EXPECT_EQ(offered.first.toStdString(), downloadFolder.toStdString());
        EXPECT_EQ(offered.second.toStdString(), "statement.pdf");
        DownloadWindow* download = Finished(window);
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->statusText(),
                  QStringLiteral("下載完成: ") + QString::fromStdString(savedFolder + "/mine.pdf"));
    });
    EXPECT_EQ(test::ReadFileBytes(savedFolder + "/mine.pdf"), test::DownloadBody());
    // The folder holds only the chosen name, with no leftover partial file.
    EXPECT_EQ(test::FolderEntries(savedFolder), std::vector<std::string>{"mine.pdf"});
}

TEST_F(DownloadTest, ServerNameCannotLeadOutOfTheDownloadFolder) {
    // The server's name leads from ~/Downloads to ~/.config/autostart, which exists.
    const QString folder = downloadFolder;
    // The test relies on the download folder being home/Downloads, so the relative name from the
    // server would point at the autostart folder it creates.
    ASSERT_EQ(folder.toStdString(), home / "Downloads");
    const std::string autostart = home / ".config/autostart";
    std::filesystem::create_directories(autostart);
    Run([&](MainWindow& window) {
        const auto offered = Download(window, QStringLiteral("/download/traversing"), kAsOffered);
        EXPECT_EQ(offered.first.toStdString(), folder.toStdString());
        // Only the last part of the server's name is offered, and the file lands in the download
        // folder itself.
        EXPECT_EQ(offered.second.toStdString(), "evil.desktop");
        DownloadWindow* download = Finished(window);
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->statusText(),
                  QStringLiteral("下載完成: ") + folder + QStringLiteral("/evil.desktop"));
    });
    EXPECT_EQ(test::ReadFileBytes(folder.toStdString() + "/evil.desktop"), test::DownloadBody());
    // Nothing is written under the autostart folder.
    EXPECT_TRUE(test::FolderEntries(autostart).empty());
}

TEST_F(DownloadTest, FileThatTookTheNameMeanwhileIsKeptAndTheUserAskedAgain) {
    const std::string taken = savedFolder + "/mine.pdf";
    std::pair<QString, QString> offeredAgain;
    Run([&](MainWindow& window) {
        // Another program takes the name as soon as the dialog has closed.
        Download(window, QStringLiteral("/download/statement"), "mine.pdf",
                 [&] { test::WriteFileBytes(taken, "another program's file"); });
        // A second save dialog is expected after the name turns out to be taken; it is answered
        // with another name.
        ModalAnswerer again = Answer<QFileDialog>([&](QFileDialog& dialog) {
            offeredAgain = Offered(dialog);
            dialog.selectFile(QString::fromStdString(savedFolder + "/other.pdf"));
            static_cast<QDialog&>(dialog).accept();
        });
        DownloadWindow* download = Finished(window);
        ASSERT_NE(download, nullptr);
        EXPECT_TRUE(again.answered());
        EXPECT_EQ(download->statusText(), QStringLiteral("下載完成: ") +
                                              QString::fromStdString(savedFolder + "/other.pdf"));
    });
    // The dialog asked again offers the same name it offered the first time.
    EXPECT_EQ(offeredAgain.second.toStdString(), "mine.pdf");
    EXPECT_EQ(test::ReadFileBytes(taken), "another program's file");
    EXPECT_EQ(test::ReadFileBytes(savedFolder + "/other.pdf"), test::DownloadBody());
    EXPECT_EQ(test::FolderEntries(savedFolder),
              (std::vector<std::string>{"mine.pdf", "other.pdf"}));
    // The warning names the taken path and appears exactly once.
    EXPECT_EQ(test::CountOccurrences(
                  Log(), "WARN - 下載的檔名已被另一個檔案佔用，重新詢問存放位置: " + taken + "\n"),
              1);
}

TEST_F(DownloadTest, CancelledLeavesNothing) {
    Run([&](MainWindow& window) {
        // Cancelled in the save dialog: no download at all.
        Download(window, QStringLiteral("/download/stalled"), "");
        // Waits long enough that a download window, had one opened despite the cancel, would be
        // visible.
        QTest::qWait(300);
        EXPECT_TRUE(window.host().downloads()->windows().empty());

        // Cancelled halfway: the part written so far goes, and nothing ever had the name.
        Download(window, QStringLiteral("/download/stalled"), "stalled.pdf");
        // Waits for one entry in the folder with bytes in it; the next line shows the running
        // download is not yet using the chosen name.
        ASSERT_TRUE(WaitFor([&] {
            const auto entries = test::FolderEntries(savedFolder);
            return !window.host().downloads()->windows().empty() && entries.size() == 1 &&
                   std::filesystem::file_size(savedFolder + "/" + entries[0]) > 0;
        }));
        EXPECT_FALSE(std::filesystem::exists(savedFolder + "/stalled.pdf"));
        DownloadWindow* download = window.host().downloads()->windows().back();
        // The download window's first push button cancels it; Finished must then return this same
        // window.
        download->findChild<QPushButton*>()->click();
        ASSERT_EQ(Finished(window), download);
        EXPECT_EQ(download->statusText(), QStringLiteral("已取消下載"));
        // The partial file is removed after the cancel, which may take a moment, so the test
        // polls.
        EXPECT_TRUE(WaitFor([&] { return test::FolderEntries(savedFolder).empty(); }));

        // Still running when the window closes: the engine's file goes with it.
        Download(window, QStringLiteral("/download/stalled"), "stalled.pdf");
        // This third download is still writing when Run ends; the final check shows its file is
        // removed when the window closes.
        ASSERT_TRUE(WaitFor([&] {
            const auto entries = test::FolderEntries(savedFolder);
            return entries.size() == 1 &&
                   std::filesystem::file_size(savedFolder + "/" + entries[0]) > 0;
        }));
    });
    EXPECT_TRUE(test::FolderEntries(savedFolder).empty());
}

struct NameCase {
    const char* suggested;
    const char* name;
};

class SafeDownloadNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(SafeDownloadNameTest, IsAPlainNameInTheFolder) {
    EXPECT_EQ(SafeDownloadName(QString::fromUtf8(GetParam().suggested)).toStdString(),
              GetParam().name);
}

// sizeof minus one keeps the embedded NULs but drops the terminator. With the NULs removed, the
// name becomes "../a/b.pdf", whose last part is "b.pdf".
TEST(SafeDownloadNameNulTest, NulIsDropped) {
    const char name[] = "../a\0/b\0.pdf";
    EXPECT_EQ(SafeDownloadName(QString::fromUtf8(name, sizeof name - 1)).toStdString(), "b.pdf");
}

// The cases show the rules: only the last path component is kept, with backslash also treated as a
// separator. A name that is "..", empty, or ends in a slash becomes "download". A leading dot and
// surrounding spaces are removed, and control characters and U+202E are dropped.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeDownloadNameTest,
    testing::Values(NameCase{"statement.pdf", "statement.pdf"},
                    NameCase{"../../.config/autostart/evil.desktop", "evil.desktop"},
                    NameCase{"/etc/passwd", "passwd"}, NameCase{"..\\..\\evil.exe", "evil.exe"},
                    NameCase{"..", "download"}, NameCase{"folder/", "download"},
                    NameCase{"", "download"}, NameCase{".bashrc", "bashrc"},
                    NameCase{" 對帳單.pdf ", "對帳單.pdf"},
                    NameCase{"line\nbreak\x01.pdf", "linebreak.pdf"},
                    NameCase{"report\u202Efdp.exe", "reportfdp.exe"}));

TEST_F(PageFeaturesTest, PrintOpensThePrintDialogAndPrintsThePage) {
    const std::string pdf = home / "printed.pdf";
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // Printing to a file stands in for a printer.
        ModalAnswerer answerer = Answer<QPrintDialog>([&](QPrintDialog& dialog) {
            // Printing to a PDF file lets the test check the output; the dialog's own file name
            // field is set to the same path when that field exists.
            dialog.printer()->setOutputFormat(QPrinter::PdfFormat);
            dialog.printer()->setOutputFileName(QString::fromStdString(pdf));
            if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("filename"))) {
                name->setText(QString::fromStdString(pdf));
            }
            static_cast<QDialog&>(dialog).accept();
        });
        std::optional<bool> printed;
        // printFinished reports success or failure; an empty optional means printing has not yet
        // ended.
        QObject::connect(&window.host().controller()->view(), &QWebEngineView::printFinished,
                         [&printed](bool success) { printed = success; });
        Eval(page, QStringLiteral("document.body.insertAdjacentText('beforeend', 'receipt');"
                                  "window.print(); true"));
        ASSERT_TRUE(WaitFor([&] { return answerer.answered(); }));
        // Rendering the page for the printer is slow on a busy machine.
        ASSERT_TRUE(WaitFor([&] { return printed.has_value(); }, 90000));
        EXPECT_TRUE(*printed);
        const std::string written = test::ReadFileBytes(pdf);
        // The file must start with %PDF and contain %%EOF, so both a wrong format and a truncated
        // write fail the test.
        EXPECT_EQ(written.rfind("%PDF", 0), 0U);
        EXPECT_NE(written.find("%%EOF"), std::string::npos) << "the printed file is not complete";
    });
}

TEST_F(PageFeaturesTest, PageDialogsAreAnsweredAndTheBridgeGoesOn) {
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        QString shown;
        {
            // Each answerer lives in its own block or loop pass, so it is gone before the next
            // dialog is scripted.
            ModalAnswerer alert = Answer<QMessageBox>([&](QMessageBox& box) {
                shown = box.text();
                box.accept();
            });
            Eval(page, QStringLiteral("alert('憑證已更新'); true"));
            EXPECT_EQ(shown, QStringLiteral("憑證已更新"));
        }
        for (const bool ok : {true, false}) {
            ModalAnswerer confirm = Answer<QMessageBox>([&](QMessageBox& box) {
                shown = box.text();
                // Clicking Ok makes confirm return true, and Cancel makes it return false; the
                // loop checks both.
                box.button(ok ? QMessageBox::Ok : QMessageBox::Cancel)->click();
            });
            EXPECT_EQ(Eval(page, QStringLiteral("confirm('確定刪除?')")).toBool(), ok);
            EXPECT_EQ(shown, QStringLiteral("確定刪除?"));
        }
        {
            ModalAnswerer prompt = Answer<QInputDialog>([&](QInputDialog& dialog) {
                shown = dialog.labelText();
                dialog.setTextValue(QStringLiteral("王小明"));
                static_cast<QDialog&>(dialog).accept();
            });
            // The prompt returns the text set in the input dialog, and its label is the prompt's
            // message.
            EXPECT_EQ(Eval(page, QStringLiteral("prompt('姓名', '')")).toString(),
                      QStringLiteral("王小明"));
            EXPECT_EQ(shown, QStringLiteral("姓名"));
        }
        Eval(page, kPostGetVersion);
        EXPECT_TRUE(WaitFor([&] { return ReceivedCount(page) == 1; }));
    });
}

TEST_F(PageFeaturesTest, FileInputOpensAFileChooser) {
    const std::string chosen = home / "upload.pfx";
    test::WriteFileBytes(chosen, "certificate");
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        // The fixed input covers the page's top-left 200×60 pixels, so the click at (50, 30) lands
        // on it; the click listener counts the clicks that reach it.
        Eval(page, QStringLiteral("document.body.insertAdjacentHTML('afterbegin',"
                                  "'<input type=file id=upload style=\"position:fixed;left:0;"
                                  "top:0;width:200px;height:60px\">');"
                                  "window.uploadClicks = 0;"
                                  "document.getElementById('upload').addEventListener('click',"
                                  "function () { ++window.uploadClicks; }); true"));
        ModalAnswerer chooser = Answer<QFileDialog>([&](QFileDialog& dialog) {
            dialog.selectFile(QString::fromStdString(chosen));
            static_cast<QDialog&>(dialog).accept();
        });
        // A chooser opens only on the user's own click. The engine may lose a click that comes
        // too soon after the page has changed (Qt 6.8 does at times): click until the field has
        // one, never twice into it.
        ASSERT_TRUE(WaitFor([&] {
            // The outer WaitFor sends a click again only when the previous one did not register
            // within a second, so at most one click reaches the field.
            QTest::mouseClick(&BrowserInput(window), Qt::LeftButton, Qt::NoModifier,
                              QPoint(50, 30));
            return WaitFor(
                [&] { return Eval(page, QStringLiteral("window.uploadClicks")).toInt() > 0; },
                1000);
        }));
        ASSERT_TRUE(WaitFor([&] { return chooser.answered(); }));
        EXPECT_TRUE(WaitFor([&] {
            return Eval(page, QStringLiteral("document.getElementById('upload').files.length"))
                       .toInt() == 1;
        }));
        // The page sees the chosen file under its own name, without the folder.
        EXPECT_EQ(Eval(page, QStringLiteral("document.getElementById('upload').files[0].name"))
                      .toString(),
                  QStringLiteral("upload.pfx"));
        Eval(page, kPostGetVersion);
        EXPECT_TRUE(WaitFor([&] { return ReceivedCount(page) == 1; }));
    });
}

// Accepts connections and never says a word.
class SilentServer {
  public:
    // With the address zeroed the port is 0, so bind picks a free loopback port and getsockname
    // reads it back into address.
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { Release(); }

    int port() const { return port_; }

    // True while a client is connected and has not given up on its request.
    bool HasWaitingClient() {
        const std::optional<ssize_t> last = ReadClient();
        // A recv that fails with EAGAIN or EWOULDBLOCK on an accepted socket means the client is
        // connected but has nothing more to send.
        return last && *last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // True when the client has closed its connection without an answer.
    bool ClientHungUp() {
        const std::optional<ssize_t> last = ReadClient();
        // A recv result of 0 means the client closed its side of the connection.
        return last && *last == 0;
    }

    // Lets the client go: its connection closes.
    void Release() {
        // Both descriptors are set to -1 after closing, so the destructor calling Release again
        // after an explicit Release does nothing.
        for (int* fd : {&client_, &fd_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

  private:
    // Reads all the client has sent (it waits for an answer that never comes) and gives the
    // last recv's result: 0 once it has closed the connection, -1 with errno EAGAIN while it
    // is still connected. Nothing when no client has connected.
    std::optional<ssize_t> ReadClient() {
        if (client_ < 0) {
            // The accepted connection is kept in client_, so later calls keep reading the same
            // client; SOCK_NONBLOCK makes its reads return instead of blocking.
            client_ = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
        }
        if (client_ < 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t n = 0;
        // Reads until recv returns 0 or -1, so the last result reflects the connection's state
        // rather than any data it sent.
        do {
            n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        } while (n > 0);
        return n;
    }

    int fd_;
    int client_ = -1;
    int port_ = 0;
};

TEST_F(PageFeaturesTest, ClosingDoesNotWaitForAPendingPortalCheck) {
    SilentServer silent;
    adjust = [&](StartServices& services) {
        // The portal check is sent to the silent server over loopback, so it waits and gets no
        // answer.
        services.portalBaseAddress = [port = silent.port()] {
            return "https://127.0.0.1:" + std::to_string(port) + "/VelkaV2";
        };
    };
    // No browser runtime: the start shows its box and closes the window while the check is
    // still waiting for the silent portal.
    const char* previous = std::getenv("QTWEBENGINEPROCESS_PATH");
    // The previous value is saved, so the environment can be restored after the test, or unset if
    // it had none.
    const std::optional<std::string> kept =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("QTWEBENGINEPROCESS_PATH", (home / "no-such-runtime").c_str(), 1);
    QString shown;
    ModalAnswerer box = Answer<QMessageBox>([&](QMessageBox& message) {
        shown = message.text();
        message.accept();
    });
    bool checkStillWaiting = false;
    Run([&](MainWindow& window) {
        ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); }));
        // Checked inside Run, after the window has hidden, while the client is still running.
        checkStillWaiting = silent.HasWaitingClient();
    });
    // The check was given up with the window, not left running: the portal would keep it
    // waiting for a minute, and a check still running at the process's exit can crash it.
    const bool checkGivenUp = silent.ClientHungUp();
    // Closes the connections before the environment is restored and the results are checked.
    silent.Release();
    if (kept) {
        ::setenv("QTWEBENGINEPROCESS_PATH", kept->c_str(), 1);
    } else {
        ::unsetenv("QTWEBENGINEPROCESS_PATH");
    }
    EXPECT_EQ(shown, QStringLiteral("請安裝 Microsoft Edge WebView2 套件"));
    EXPECT_TRUE(checkStillWaiting) << "the close waited for the portal check to give up";
    EXPECT_TRUE(checkGivenUp) << "the portal check outlived the window";
}

}  // namespace
}  // namespace velka
