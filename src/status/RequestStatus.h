#pragma once

#include <cstdint>
#include <string>

#include "status/StatusCodes.h"

namespace velka {

// The status of one page request: a code (0 for success) and its message (UTF-8, as the status
// table holds it and the reply carries it). Operations on
// certificates, files and identify numbers report their outcome here; the handler copies both
// fields into the reply.
class RequestStatus {
  public:
    RequestStatus() { SetStatus(StatusCode::Success); }

    void SetStatus(StatusCode code) {
        errorCode = static_cast<int32_t>(code);
        errorMsg = StatusMessageUtf8(code);
    }

    // For codes that arrive as numbers (for example passed on from a lower operation).
    void SetStatus(int32_t code, std::string message) {
        errorCode = code;
        errorMsg = std::move(message);
    }

    bool Succeeded() const { return errorCode == 0; }

    int32_t errorCode = 0;
    std::string errorMsg;  // UTF-8
};

}  // namespace velka
