#include "shell/ClientPage.h"

#include <QUrl>
#include <QWebEngineSettings>
#include <algorithm>
#include <optional>
#include <utility>

#include "settings/HttpsOrigin.h"
#include "support/Logger.h"

namespace velka {

namespace {

// The canonical https origin of an address; a blob: or filesystem: address has the origin of
// the address inside it. Nothing for any other scheme.
std::optional<std::string> HttpsOriginOf(const QUrl& url) {
    if (url.scheme() == QStringLiteral("blob") || url.scheme() == QStringLiteral("filesystem")) {
        return HttpsOriginOf(QUrl(url.path(QUrl::FullyEncoded)));
    }
    if (url.scheme() != QStringLiteral("https")) {
        return std::nullopt;
    }
    return CanonicalHttpsOrigin(OriginOf(url));
}

// Documents that take the origin of the frame that made them.
bool InheritsItsOrigin(const QUrl& url) {
    return url.isEmpty() || url.toString() == QStringLiteral("about:blank") ||
           url.toString() == QStringLiteral("about:srcdoc");
}

// A fragment change within the document shown: no other document is loaded.
bool IsSameDocument(const QUrl& current, const QUrl& url) {
    return url.hasFragment() &&
           url.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment);
}

}  // namespace

std::string OriginOf(const QUrl& url) {
    // EncodeUnicode gives an international host in its ASCII form, as the settings hold it.
    return url
        .toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment | QUrl::StripTrailingSlash | QUrl::EncodeUnicode)
        .toStdString();
}

std::string LoggedAddress(const QUrl& url) {
    return url
        .toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toStdString();
}

bool IsWebAddress(const QUrl& url) {
    return url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http");
}

NavigationPolicy::NavigationPolicy(const std::string& portalOrigin,
                                   const std::vector<std::string>& extraOrigins)
    : portal_(CanonicalHttpsOrigin(portalOrigin).value_or(std::string())) {
    for (const std::string& extra : extraOrigins) {
        if (std::optional<std::string> origin = CanonicalHttpsOrigin(extra)) {
            extra_.push_back(std::move(*origin));
        }
    }
}

bool NavigationPolicy::IsPortal(const QUrl& url) const {
    return !portal_.empty() && HttpsOriginOf(url) == portal_;
}

bool NavigationPolicy::MayShow(const QUrl& url) const {
    if (IsPortal(url)) {
        return true;
    }
    const std::optional<std::string> origin = HttpsOriginOf(url);
    return origin && std::find(extra_.begin(), extra_.end(), *origin) != extra_.end();
}

ClientPage::ClientPage(QWebEngineProfile& profile, std::shared_ptr<const NavigationPolicy> policy)
    : QWebEnginePage(&profile), policy_(std::move(policy)) {
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok) {
            foreignFrameShown_ = foreignFrameSinceLoadStart_;
        }
    });
    connect(this, &QWebEnginePage::renderProcessTerminated, this, [this] { ++document_; });
}

void ClientPage::KeepToPolicy(std::function<void(const std::string& url)> openExternally) {
    keepToPolicy_ = true;
    openExternally_ = std::move(openExternally);
    // Addresses of other programs (mailto: and the like) would go to the desktop, unasked.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    connect(this, &QWebEnginePage::urlChanged, this, &ClientPage::CheckShown);
}

void ClientPage::CheckShown(const QUrl& shown) {
    if (shown.isEmpty()) {
        return;
    }
    if (policy_->MayShow(shown)) {
        lastAllowed_ = shown;
        return;
    }
    // The engine loads about:blank without asking acceptNavigationRequest: the page it replaced
    // is loaded again as soon as it shows.
    ++document_;
    shownBeforeAsked_ = shown;
    Logger::Write("主視窗不離開入口網站，略過導向: " + LoggedAddress(shown), LogLevel::Warn);
    if (!lastAllowed_.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, address = lastAllowed_] { load(address); }, Qt::QueuedConnection);
    }
}

bool ClientPage::SpeaksForThePortal() const {
    return policy_->IsPortal(url()) && !foreignFrameShown_ && !foreignFrameSinceLoadStart_;
}

bool ClientPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    if (isMainFrame) {
        return AcceptMainFrame(url);
    }
    if (!InheritsItsOrigin(url) && !policy_->IsPortal(url)) {
        foreignFrameShown_ = true;
        foreignFrameSinceLoadStart_ = true;
    }
    return true;
}

bool ClientPage::AcceptMainFrame(const QUrl& url) {
    if (!keepToPolicy_ || policy_->MayShow(url)) {
        if (!IsSameDocument(this->url(), url)) {
            ++document_;
            foreignFrameSinceLoadStart_ = false;
        }
        return true;
    }
    if (url == std::exchange(shownBeforeAsked_, QUrl())) {
        return false;  // turned back and logged when it showed
    }
    // The window keeps its page; the user still gets where a link of the page leads.
    if (IsWebAddress(url)) {
        Logger::Info("主視窗不離開入口網站，以預設瀏覽器開啟: " + LoggedAddress(url));
        if (openExternally_) {
            openExternally_(url.toString(QUrl::FullyEncoded).toStdString());
        }
    } else {
        Logger::Write("主視窗不離開入口網站，略過導向: " + LoggedAddress(url), LogLevel::Warn);
    }
    return false;
}

}  // namespace velka
