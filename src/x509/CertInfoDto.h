#pragma once

#include <string>

namespace velka {

// The certificate summary that replies carry as "certInfo"; UTF-8 texts.
struct CertInfoDto {
    std::string notBefore;
    std::string notAfter;
    std::string serial;
    std::string cn;
};

// {"notBefore": "...", "notAfter": "...", "serial": "...", "cn": "..."} with JSON escaping.
// A value that is not valid UTF-8 throws the conversion's TextConversionError.
std::wstring CertInfoJsonText(const CertInfoDto& info);

}  // namespace velka
