/*
 * Writes a certificate summary as JSON text in wide characters, escaping each value by hand; the
 * member names are fixed literals and need no escaping.
 */
#include "certificates/CertInfoDto.h"

#include <array>
#include <cwchar>
#include <utility>

#include "support/TextEncoding.h"

namespace velka {

namespace {

void AppendJsonString(std::wstring& out, const std::wstring& value) {
    out += L'"';
    for (const wchar_t c : value) {
        switch (c) {
            case L'"':
                out += L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\b':
                out += L"\\b";
                break;
            case L'\f':
                out += L"\\f";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\t':
                out += L"\\t";
                break;
            default:
                if (c < 0x20) {
                    std::array<wchar_t, 8> escaped{};
                    std::swprintf(escaped.data(), escaped.size(), L"\\u%04x",
                                  static_cast<unsigned>(c));
                    out += escaped.data();
                } else {
                    // Everything from 0x20 up, non-ASCII included, is copied unchanged.
                    out += c;
                }
        }
    }
    out += L'"';
}

}  // namespace

std::wstring CertInfoJsonText(const CertInfoDto& info) {
    // Fixed member order: with all fields empty the text is {"notBefore": "", "notAfter": "",
    // "serial": "", "cn": ""}.
    const std::array<std::pair<const wchar_t*, const std::string*>, 4> members{{
        {L"notBefore", &info.notBefore},
        {L"notAfter", &info.notAfter},
        {L"serial", &info.serial},
        {L"cn", &info.cn},
    }};
    std::wstring json = L"{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) {
            json += L", ";
        }
        json += L'"';
        json += members[i].first;
        json += L"\": ";
        // Each UTF-8 field is widened first, so the escaping works on wide characters rather than
        // bytes.
        AppendJsonString(json, Utf8ToWide(*members[i].second));
    }
    json += L'}';
    return json;
}

}  // namespace velka
