#include "x509/CertTime.h"

#include <array>
#include <ctime>
#include <regex>

namespace velka {

namespace {

// Group n of the pattern, read as a decimal number with leading-digits semantics.
int Group(const std::string& text, const std::regex& pattern, int n) {
    return std::stoi(std::regex_replace(text, pattern, "$" + std::to_string(n)));
}

}  // namespace

std::string NormalizeCertTime(const ASN1_TIME* time) {
    static const std::regex kUtcTime(R"(^(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).*$)");
    static const std::regex kGeneralizedTime(R"(^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2}).*$)");

    const int type = ASN1_STRING_type(time);
    const std::regex* pattern = nullptr;
    int century = 0;
    if (type == V_ASN1_UTCTIME) {
        pattern = &kUtcTime;
        century = 2000;
    } else if (type == V_ASN1_GENERALIZEDTIME) {
        pattern = &kGeneralizedTime;
    } else {
        return {};
    }
    // The stored bytes may hold a zero; like a C string, the text ends there.
    const std::string stored(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                             static_cast<size_t>(ASN1_STRING_length(time)));
    const std::string text(stored.c_str());

    std::array<int, 6> fields{};
    for (int n = 1; n <= 6; ++n) {
        fields[static_cast<size_t>(n - 1)] = Group(text, *pattern, n);
    }
    const int year = century + fields[0];
    if (year <= 1900) {
        return {};
    }
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = fields[1] - 1;
    utc.tm_mday = fields[2];
    utc.tm_hour = fields[3];
    utc.tm_min = fields[4];
    utc.tm_sec = fields[5];
    const std::time_t instant = ::timegm(&utc);
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr) {
        return {};
    }
    std::array<char, 18> buffer{};
    if (std::strftime(buffer.data(), buffer.size(), "%Y%m%d%H%M%S", &local) == 0) {
        return {};
    }
    return buffer.data();
}

}  // namespace velka
