#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "status/Result.h"
#include "x509/CertInfoDto.h"

namespace velka {

// A certificate description on its way into a reply: the "certInfo" object, {} until a
// certificate was described, and the serial that comparisons look at.
struct CertDescription {
    nlohmann::json certInfo = nlohmann::json::object();
    std::string serial;
};

struct BridgeRequest;

// Takes the outcome of describing a certificate into the request's status and logs it: the
// failure step when nothing was described (the description stays {}), otherwise the success
// step and the summary itself. Step texts are UTF-8.
CertDescription ReportDescription(const BridgeRequest& request, const Result<CertInfoDto>& info,
                                  const char* failureStep, const char* successStep);

// Boolean outcomes travel to the page as the strings "true" and "false".
inline const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace velka
