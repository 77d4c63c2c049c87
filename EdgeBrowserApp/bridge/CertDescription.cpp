/*
 * Builds a description from a certificate summary and parses its wide JSON text back through
 * UTF-8.
 */
#include "bridge/CertDescription.h"

#include "support/TextEncoding.h"

namespace velka {

CertDescription CertDescription::Of(const CertInfoDto& info) {
    return {CertInfoJsonText(info), info.serial};
}

nlohmann::json CertDescription::CertInfo() const {
    return nlohmann::json::parse(WideToUtf8(jsonText));
}

}  // namespace velka
