#include "bridge/CertDescription.h"

#include "bridge/BridgeRequest.h"
#include "support/TextEncoding.h"

namespace velka {

CertDescription ReportDescription(const BridgeRequest& request, const Result<CertInfoDto>& info,
                                  const char* failureStep, const char* successStep) {
    request.status.SetStatus(info.Status());
    if (!info) {
        request.Step(failureStep);
        return {};
    }
    request.Step(successStep);
    CertDescription description{nlohmann::json(*info), info->serial};
    request.Step(" certInfoDto : " + CertInfoJsonText(description.certInfo));
    return description;
}

}  // namespace velka
