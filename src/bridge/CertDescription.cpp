#include "bridge/CertDescription.h"

#include "bridge/BridgeRequest.h"
#include "support/TextEncoding.h"

namespace velka {

CertDescription CertDescription::Of(const CertInfoDto& info) {
    return {CertInfoJsonText(info), info.serial};
}

nlohmann::json CertDescription::CertInfo() const {
    return nlohmann::json::parse(WideToUtf8(jsonText));
}

CertDescription ReportDescription(const BridgeRequest& request,
                                  const std::optional<CertInfoDto>& info, const char* failureStep,
                                  const char* successStep) {
    if (!request.status.Succeeded() || !info) {
        request.Step(failureStep);
        return {};
    }
    request.Step(successStep);
    CertDescription description = CertDescription::Of(*info);
    request.Step(" certInfoDto : " + WideToUtf8(description.jsonText));
    return description;
}

}  // namespace velka
