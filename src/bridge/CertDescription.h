#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bridge/BridgeRequest.h"
#include "status/Result.h"
#include "x509/CertInfoDto.h"

namespace velka {

// A certificate description on its way into a reply: the "certInfo" object, {} until a
// certificate was described, and the serial that comparisons look at.
struct CertDescription {
    nlohmann::json certInfo = nlohmann::json::object();
    std::string serial;
};

// Takes the outcome of describing a certificate into the request's status and, when it
// succeeded, into description. True when a certificate was described.
bool TakeDescription(const BridgeRequest& request, const Result<CertInfoDto>& info,
                     CertDescription& description);

// The step line with the summary itself.
void LogDescription(const BridgeRequest& request, const CertDescription& description);

// Describes a certificate (describe() gives the outcome) between the lines' start and end: the
// failed line when nothing was described (the description stays {}), otherwise the done line and
// then the summary. Step texts are UTF-8.
template <typename Describe>
CertDescription DescribeInSteps(const BridgeRequest& request, const StepLines& lines,
                                Describe&& describe) {
    CertDescription description;
    if (request.Steps(lines, [&] { return TakeDescription(request, describe(), description); })) {
        LogDescription(request, description);
    }
    return description;
}

// Boolean outcomes travel to the page as the strings "true" and "false".
inline const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace velka
