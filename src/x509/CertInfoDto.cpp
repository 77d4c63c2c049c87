/*
 * Writes the certificate summary as the reply's JSON object. It also renders such an object as log
 * text with a fixed member order, independent of how the json object orders its members.
 */
#include "x509/CertInfoDto.h"

#include <array>

#include "support/FatalError.h"

namespace velka {

namespace {

// These must be the members that to_json writes. certInfo.at throws nlohmann's out_of_range for
// any absent member, and that error is not caught here.
constexpr std::array<const char*, 4> kMemberOrder{"notBefore", "notAfter", "serial", "cn"};

}  // namespace

void to_json(nlohmann::json& json, const CertInfoDto& info) {
    json = {{"notBefore", info.notBefore},
            {"notAfter", info.notAfter},
            {"serial", info.serial},
            {"cn", info.cn}};
}

std::string CertInfoJsonText(const nlohmann::json& certInfo) {
    std::string text = "{";
    for (const char* member : kMemberOrder) {
        // A size above 1 means a member has already been written after the opening "{".
        if (text.size() > 1) {
            text += ", ";
        }
        // dump() gives the member name its quotes and escapes.
        text += nlohmann::json(member).dump() + ": ";
        try {
            // Indent -1 writes compact output. ensure_ascii false keeps characters beyond ASCII as
            // UTF-8, and the strict handler throws type_error on bytes that are not valid UTF-8.
            text +=
                certInfo.at(member).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::type_error&) {
            // Text that is not UTF-8 ends the request with the text conversions' own error.
            throw TextConversionError("bad conversion");
        }
    }
    return text + "}";
}

}  // namespace velka
