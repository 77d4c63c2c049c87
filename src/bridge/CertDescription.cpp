/*
 * Takes a certificate description's outcome into the request status and the reply's certInfo
 * object, and logs its summary as a step line.
 */
#include "bridge/CertDescription.h"

#include "support/TextEncoding.h"

namespace velka {

bool TakeDescription(const BridgeRequest& request, const Result<CertInfoDto>& info,
                     CertDescription& description) {
    if (!request.TakeStatus(info.Status())) {
        return false;
    }
    description = {nlohmann::json(*info), info->serial};
    return true;
}

void LogDescription(const BridgeRequest& request, const CertDescription& description) {
    request.Step(" certInfoDto : " + CertInfoJsonText(description.certInfo));
}

}  // namespace velka
