#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velka {

// The certificate summary that replies carry as "certInfo"; UTF-8 texts.
struct CertInfoDto {
    std::string notBefore;
    std::string notAfter;
    std::string serial;
    std::string cn;
};

// The "certInfo" object of a reply, with the members notBefore, notAfter, serial and cn.
void to_json(nlohmann::json& json, const CertInfoDto& info);

// A "certInfo" object as the log shows it:
// {"notBefore": "...", "notAfter": "...", "serial": "...", "cn": "..."} in that member order,
// each value escaped by nlohmann's serialiser. A value that is not valid UTF-8 throws
// TextConversionError, as the reply's strict serialisation would fail on it.
std::string CertInfoJsonText(const nlohmann::json& certInfo);

}  // namespace velka
