#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velka {

// Which origins the client's windows stand for: the portal's, whose documents alone get the page
// API, and the deployment's extra ones, which the main window may show besides.
class NavigationPolicy {
  public:
    // Both in any form CanonicalHttpsOrigin accepts; entries that are no https origin never match.
    NavigationPolicy(const std::string& portalOrigin,
                     const std::vector<std::string>& extraOrigins = {});

    bool IsPortal(const QUrl& url) const;
    // The portal's origin or one of the extra ones.
    bool MayShow(const QUrl& url) const;
    // Canonical; empty when the portal origin given was no https origin.
    const std::string& portalOrigin() const { return portal_; }

  private:
    std::string portal_;
    std::vector<std::string> extra_;
};

// The origin of an address as the bridge compares it ("https://host[:port]", host in ASCII).
std::string OriginOf(const QUrl& url);

// Where an address leads, for the log: scheme, host and port, without the user information,
// path and query that may carry a session's tokens.
std::string LoggedAddress(const QUrl& url);

bool IsWebAddress(const QUrl& url);

// A page of the client's windows. Its console goes nowhere (the portal's may carry anything the
// page handles, passwords included, and the engine would print it). It remembers whether a frame
// of another origin than the portal's is or may still be in its document: new-window requests
// carry no word of the frame that made them, so a page with such a frame cannot vouch for them.
// The main window's page keeps to the policy's origins as well (KeepToPolicy).
class ClientPage : public QWebEnginePage {
    Q_OBJECT

  public:
    ClientPage(QWebEngineProfile& profile, std::shared_ptr<const NavigationPolicy> policy);

    // From now on a main-frame navigation to an origin the policy does not allow leaves the page
    // as it is: a web address goes to openExternally (the user's default browser), anything else
    // is dropped. A document the engine shows without asking first (about:blank) is replaced by
    // the last address allowed, loaded again.
    void KeepToPolicy(std::function<void(const std::string& url)> openExternally);

    // Changes whenever the main frame starts loading another document, and when the renderer
    // ends: what a document asked for is answered only while this still has its value.
    quint64 document() const { return document_; }

    // Whether a request of this page may be taken as the portal's: the page shows a portal
    // document and no frame of another origin has been loaded into it.
    bool SpeaksForThePortal() const;

    const NavigationPolicy& policy() const { return *policy_; }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}

  private:
    bool AcceptMainFrame(const QUrl& url);
    void CheckShown(const QUrl& shown);

    std::shared_ptr<const NavigationPolicy> policy_;
    bool keepToPolicy_ = false;
    QUrl lastAllowed_;  // the last address shown that the policy allows
    // An address shown before the engine asked for it, already logged and turned back: the
    // engine shows the address of a load the application starts before it asks.
    QUrl shownBeforeAsked_;
    std::function<void(const std::string& url)> openExternally_;
    quint64 document_ = 0;
    // A frame of another origin in the document shown, and one since the main frame last
    // started to load: the first takes the second's value when that load has succeeded.
    bool foreignFrameShown_ = false;
    bool foreignFrameSinceLoadStart_ = false;
};

}  // namespace velka
