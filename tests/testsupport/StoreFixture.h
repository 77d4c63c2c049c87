#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "CertFactory.h"
#include "TempHome.h"
#include "certificates/StoreSearch.h"
#include "certstore/UserCertificateStores.h"

namespace velka::test {

// 2026-01-01 12:00:00 UTC: the "now" of store tests, so validity never depends on the date.
inline constexpr std::time_t kStoreNow = 1767268800;
inline constexpr std::time_t kDay = 24 * 3600;

enum class KeyHandling { Exportable, NotExportable, None };

// The user's stores in a fresh temporary home, with a clock the test sets.
class StoreFixture : public testing::Test {
  protected:
    StoreFixture();

    std::string StoreFolder() const { return home / ".velkapc/certstore"; }

    // Puts the certificate into "MY", with its private key as an import would leave it, or
    // without one.
    void AddToMy(const IssuedCert& issued, KeyHandling key = KeyHandling::Exportable);

    // The certificates of a store as a fresh open sees them.
    std::vector<StoreCertificate> Held(SystemStore store);

    TempHome home;
    UserCertificateStores stores;
    std::time_t now = kStoreNow;
    StoreContext context{stores, [this] { return now; }};
};

// An end-entity certificate valid from notBefore to notAfter, self-signed unless issuer is given.
IssuedCert UserCertificate(const std::string& cn, const std::string& serialHex,
                           std::time_t notBefore = kStoreNow - 30 * kDay,
                           std::time_t notAfter = kStoreNow + 335 * kDay,
                           const IssuedCert* issuer = nullptr);

// The PKCS#12 DER bytes as the byte vector the store operations take.
std::vector<unsigned char> Pkcs12Bytes(const Pkcs12Spec& params);

}  // namespace velka::test
