#include "x509/CertTime.h"

#include <openssl/err.h>

#include <array>
#include <ctime>

namespace velka {

std::optional<std::tm> ReadCertTime(const ASN1_TIME* time) {
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) {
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

}  // namespace velka
