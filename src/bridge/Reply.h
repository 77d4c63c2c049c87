#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/BrowserView.h"
#include "status/RequestStatus.h"

namespace velka {

// What a handler gives the page. The frame adds "method" and, where asked, "errorCode" and
// "errorMsg" from the request's status as it stands when the handler returns, then posts it (see
// PostReply) once the handler is done.
class Reply {
  public:
    // The values logged by default after the omitted-reply line.
    static const std::vector<std::string>& StatusKeys();

    // Nothing is answered (the page is replaced or the window closes).
    static Reply None() { return Reply(); }
    // The members alone, logged in full.
    static Reply Of(nlohmann::json members) { return Reply(std::move(members), false); }
    // The members with "errorCode" and "errorMsg", logged in full.
    static Reply WithStatus(nlohmann::json members = nlohmann::json::object()) {
        return Reply(std::move(members), true);
    }

    // Logs the omitted-reply line and a "回傳" line per key, in this order, instead of the reply.
    Reply LogOnly(std::vector<std::string> loggedKeys = StatusKeys()) && {
        mayLog_ = false;
        loggedKeys_ = std::move(loggedKeys);
        return std::move(*this);
    }

    bool Answers() const { return members_.has_value(); }
    bool MayLog() const { return mayLog_; }
    const std::vector<std::string>& LoggedKeys() const { return loggedKeys_; }

    // The object posted for the request's method; only when Answers(). Takes the members and
    // leaves the rest.
    nlohmann::json TakeMessage(const std::string& method, const RequestStatus& status);

  private:
    Reply() = default;
    Reply(nlohmann::json members, bool withStatus)
        : members_(std::move(members)), withStatus_(withStatus) {}

    std::optional<nlohmann::json> members_;
    bool withStatus_ = false;
    bool mayLog_ = true;
    std::vector<std::string> loggedKeys_;
};

// Posts what a handler returned for the request's method, if it answers anything: serialised
// compact, keys in byte order, strict UTF-8; logged in full or as omitted followed by a "回傳"
// field line per logged key.
void PostReply(BrowserView& sender, const std::string& method, Reply reply,
               const RequestStatus& status);

// Every backslash becomes "/".
std::string ToSlashPath(std::string path);

}  // namespace velka
