#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/BridgeServices.h"
#include "bridge/BrowserView.h"
#include "status/RequestStatus.h"
#include "support/Logger.h"

namespace velka {

// The step lines of one piece of work: its start, and its end when it went well or not.
struct StepLines {
    std::string_view start;
    std::string_view done;
    std::string_view failed;
    LogLevel failedLevel = LogLevel::Info;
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

    // Takes an operation's status code into the request's status; true when it is success.
    bool TakeStatus(StatusCode code) const {
        status.SetStatus(code);
        return status.Succeeded();
    }

    // Writes the start line, runs the work and writes the done or the failed line by what the
    // work returns (true: it went well), which it passes on. An exception leaves the end unlogged.
    template <typename Work>
    bool Steps(const StepLines& lines, Work&& work) const {
        Step(lines.start);
        const bool ok = std::forward<Work>(work)();
        if (ok) {
            Step(lines.done);
        } else {
            Step(lines.failed, lines.failedLevel);
        }
        return ok;
    }
};

}  // namespace velka
