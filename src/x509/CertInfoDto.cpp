#include "x509/CertInfoDto.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <utility>

#include "support/TextEncoding.h"

namespace velka {

namespace {

struct JsonEscape {
    wchar_t character;
    const wchar_t* escaped;
};

constexpr std::array kNamedEscapes{
    JsonEscape{L'"', L"\\\""}, JsonEscape{L'\\', L"\\\\"}, JsonEscape{L'\b', L"\\b"},
    JsonEscape{L'\f', L"\\f"}, JsonEscape{L'\n', L"\\n"},  JsonEscape{L'\r', L"\\r"},
    JsonEscape{L'\t', L"\\t"},
};

void AppendJsonString(std::wstring& out, const std::wstring& value) {
    out += L'"';
    for (const wchar_t c : value) {
        const auto named = std::find_if(kNamedEscapes.begin(), kNamedEscapes.end(),
                                        [c](const JsonEscape& e) { return e.character == c; });
        if (named != kNamedEscapes.end()) {
            out += named->escaped;
        } else if (c < 0x20) {
            std::array<wchar_t, 8> escaped{};
            std::swprintf(escaped.data(), escaped.size(), L"\\u%04x", static_cast<unsigned>(c));
            out += escaped.data();
        } else {
            out += c;
        }
    }
    out += L'"';
}

}  // namespace

std::wstring CertInfoJsonText(const CertInfoDto& info) {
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
        AppendJsonString(json, Utf8ToWide(*members[i].second));
    }
    json += L'}';
    return json;
}

}  // namespace velka
