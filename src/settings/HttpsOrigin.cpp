#include "settings/HttpsOrigin.h"

#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velka {

namespace {

constexpr const char* kScheme = "https://";

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

bool IsHostCharacter(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || ch == '-' || ch == '.';
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// UTS #46 mapping and punycode through libidn2 (the IDNA2008 library Debian's curl and glibc
// use too) rather than hand-written tables: case folding, normalisation and the validity rules
// of international names are easy to get subtly wrong. Non-transitional processing, as current
// browsers do, so that "ß" stays distinct from "ss".
std::optional<std::string> AsciiHost(const std::string& host) {
    if (IsAscii(host)) {
        return Lower(host);
    }
    char* ascii = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                       reinterpret_cast<uint8_t**>(&ascii),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
        return std::nullopt;
    }
    std::string result = Lower(ascii);
    idn2_free(ascii);
    return result;
}

// Decimal 1 to 65535, at most five digits.
std::optional<int> PortNumber(const std::string& port) {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const int value = std::atoi(port.c_str());
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> CanonicalHttpsOrigin(const std::string& text) {
    const std::string scheme(kScheme);
    if (text.size() < scheme.size() || Lower(text.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
    }
    const std::string authority = text.substr(scheme.size());
    const size_t colon = authority.rfind(':');
    std::optional<std::string> host = AsciiHost(authority.substr(0, colon));
    if (!host || host->empty() || host->front() == '.' || host->front() == '-' ||
        !std::all_of(host->begin(), host->end(), IsHostCharacter)) {
        return std::nullopt;
    }
    std::string origin = scheme + *host;
    if (colon != std::string::npos) {
        const std::optional<int> port = PortNumber(authority.substr(colon + 1));
        if (!port) {
            return std::nullopt;
        }
        if (*port != 443) {
            origin += ":" + std::to_string(*port);
        }
    }
    return origin;
}

}  // namespace velka
