#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "x509/CertInfoDto.h"

namespace velka {

// A certificate description on its way into a reply: the summary's JSON text, "{}" until a
// certificate was described, and the serial that comparisons look at.
struct CertDescription {
    std::wstring jsonText = L"{}";
    std::string serial;

    static CertDescription Of(const CertInfoDto& info);
    // The "certInfo" member of a reply: always a JSON object.
    nlohmann::json CertInfo() const;
};

struct BridgeRequest;

// Logs the outcome of describing a certificate: the failure step when nothing was described
// (the description stays "{}"), otherwise the success step and the summary itself.
CertDescription ReportDescription(const BridgeRequest& request,
                                  const std::optional<CertInfoDto>& info, const char* failureStep,
                                  const char* successStep);

// Boolean outcomes travel to the page as the strings "true" and "false".
inline const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace velka
