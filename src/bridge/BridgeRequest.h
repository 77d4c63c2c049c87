#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/BrowserView.h"
#include "bridge/PortalSession.h"
#include "bridge/UserInterface.h"
#include "certificates/StoreSearch.h"
#include "settings/DeploymentSettings.h"
#include "status/RequestStatus.h"
#include "support/Logger.h"

namespace velka {

// What the method handlers may use besides the request itself. Passed in by whoever builds the
// bridge (the main window, or a test).
struct BridgeServices {
    UserInterface& ui;
    const DeploymentSettings& settings;  // business number, hash keys, portal address
    StoreContext store;                  // the user's certificate stores and the clock
    PortalSession session{};             // this bridge's certificate file and its password
};

// One page request on its way through a handler.
struct BridgeRequest {
    BrowserView& sender;
    const nlohmann::json& body;
    const std::string& method;  // UTF-8, as received
    RequestStatus& status;
    BridgeServices& services;

    // A required string key; a missing key or a non-string value throws (the bridge's
    // exception path ends the application).
    std::string Key(const char* name) const { return body.at(name).get<std::string>(); }

    // A required string key that carries a password (kSecretMembers): read where it stands in
    // the request, never copied, and wiped by the bridge once the handler is done. Throws as Key
    // does.
    const std::string& SecretKey(const char* name) const;

    // Log lines of this request's method. A field value that is not UTF-8 (a path built from the
    // user's home folder, say) throws TextConversionError, which ends the request.
    void Step(std::string_view text, LogLevel level = LogLevel::Info) const;
    void Field(std::string_view action, std::string_view field, std::string_view value) const;
    // A field line for a value taken from the request.
    void FieldFromRequest(std::string_view field, std::string_view value) const;

    // Builds the reply with "method" and posts it; see PostReply.
    void Reply(nlohmann::json members, bool mayLog,
               const std::vector<std::string>& loggedKeys = {"errorCode", "errorMsg"}) const;

    // Adds "errorCode" and "errorMsg" from the status to the members, then replies.
    void ReplyWithStatus(nlohmann::json members, bool mayLog,
                         const std::vector<std::string>& loggedKeys = {"errorCode",
                                                                       "errorMsg"}) const;
};

// The request members that carry passwords.
inline constexpr std::array<const char*, 4> kSecretMembers{"mima", "oldMima", "newMima", "pfxMima"};

// Wipes the password members of a request body (the bridge does it after every handler).
void WipeSecretMembers(nlohmann::json& body) noexcept;

using MethodHandler = void (*)(BridgeRequest&);

struct MethodEntry {
    const char* name;
    MethodHandler handler;
};

// The page's methods in routing order.
const std::vector<MethodEntry>& MethodTable();

// Serialises the reply (compact, keys in byte order, strict UTF-8), logs it in full or as
// omitted followed by a "回傳" field line per logged key, and posts it to the page.
void PostReply(BrowserView& sender, const std::string& method, const nlohmann::json& reply,
               bool mayLog, const std::vector<std::string>& loggedKeys = {"errorCode", "errorMsg"});

// Every backslash becomes "/".
std::string ToSlashPath(std::string path);

}  // namespace velka
