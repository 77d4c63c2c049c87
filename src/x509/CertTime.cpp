#include "x509/CertTime.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace velka {

namespace {

// Whether the time's text starts with its date and a time of day down to the second: 12 digits
// for a UTCTime, 14 for a GeneralizedTime. Certificates must give the seconds (RFC 5280); how
// OpenSSL treats a time without them differs between its versions, so such a time is refused
// here before OpenSSL reads it.
bool HasSeconds(const ASN1_TIME* time, int type) {
    const size_t digits = type == V_ASN1_UTCTIME ? 12 : 14;
    const int length = ASN1_STRING_length(time);
    const unsigned char* text = ASN1_STRING_get0_data(time);
    if (text == nullptr || length < 0 || static_cast<size_t>(length) < digits) {
        return false;
    }
    return std::all_of(text, text + digits, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::tm> ReadCertTime(const ASN1_TIME* time) {
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) {
        return std::nullopt;
    }
    if (!HasSeconds(time, type)) {
        return std::nullopt;
    }
    // OpenSSL reads the time from its own fields and checks their ranges, in linear time, so a
    // certificate cannot make this slow however long its time text is.
    std::tm utc{};
    if (ASN1_TIME_to_tm(time, &utc) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Two-digit years all lie after 2000: there is no pivot year.
    if (type == V_ASN1_UTCTIME && utc.tm_year < 100) {
        utc.tm_year += 100;
    }
    return utc;
}

std::string NormalizeCertTime(const ASN1_TIME* time) {
    std::optional<std::tm> utc = ReadCertTime(time);
    if (!utc || utc->tm_year + 1900 <= 1900) {
        return {};
    }
    const std::time_t instant = ::timegm(&*utc);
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

std::string IsoUtcTime(const ASN1_TIME* time) {
    const std::optional<std::tm> utc = time != nullptr ? ReadCertTime(time) : std::nullopt;
    if (!utc) {
        return {};
    }
    std::array<char, 32> buffer{};
    if (std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &*utc) == 0) {
        return {};
    }
    return buffer.data();
}

}  // namespace velka
