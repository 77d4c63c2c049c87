#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "certificates/CertInfoDto.h"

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

// Boolean outcomes travel to the page as the strings "true" and "false".
inline const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace velka
