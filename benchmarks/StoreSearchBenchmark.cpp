// GetStoreCertInfo over personal stores of 10, 100 and 1,000 certificates, beside the floor of
// the same work done with plain OpenSSL calls on the same certificates: read the store, decode
// each certificate, SHA-1 and Base64 of its DER. Every request describes every certificate, so
// the search has to grow linearly and stay close to that floor.
//
//   build/release/benchmarks/store_benchmark

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <memory>

#include "CertFactory.h"
#include "TempHome.h"
#include "certificates/StoreSearch.h"
#include "certstore/StoreFileFormat.h"
#include "certstore/UserCertificateStores.h"
#include "support/Digest.h"
#include "support/FileBytes.h"
#include "support/ReplaceFile.h"

namespace velka {
namespace {

constexpr std::time_t kNow = 1767268800;  // 2026-01-01 12:00:00 UTC

// One home folder per store size, filled once for the whole run.
struct BenchStore {
    test::TempHome home;
    std::string folder = home / ".velkapc/certstore";
    UserCertificateStores stores{folder};
    std::string filter;
};

BenchStore& StoreOf(int count) {
    static std::map<int, std::unique_ptr<BenchStore>> made;
    std::unique_ptr<BenchStore>& store = made[count];
    if (!store) {
        store = std::make_unique<BenchStore>();
        std::vector<StoreCertificate> certificates;
        for (int i = 0; i < count; ++i) {
            test::CertSpec params;
            params.subject = {{"C", "TW"}, {"O", "Example Co"}, {"CN", "USER" + std::to_string(i)}};
            params.serialHex = "0A" + std::to_string(1000 + i);
            params.notBefore = kNow - (i + 1) * 3600;
            params.notAfter = kNow + 365 * 24 * 3600;
            params.isCa = false;
            certificates.emplace_back(CertDer(test::MakeCertificate(params).cert.get()));
        }
        // The middle certificate, so the filter has to look at every one.
        store->filter = "S_SN=0A" + std::to_string(1000 + count / 2);
        store->stores.OpenSystemStore(SystemStore::My);
        ReplaceFileAtomically(store->folder + "/MY.store", SerializeStoreFile(certificates));
    }
    return *store;
}

void BM_GetStoreCertInfo(benchmark::State& state) {
    BenchStore& store = StoreOf(static_cast<int>(state.range(0)));
    const StoreContext context{store.stores, [] { return kNow; }};
    for (auto _ : state) {
        Result<CertInfoDto> info = GetStoreCertInfo(context, store.filter);
        if (!info) {
            state.SkipWithError("no certificate chosen");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainOpenSslFloor(benchmark::State& state) {
    BenchStore& store = StoreOf(static_cast<int>(state.range(0)));
    const std::string path = store.folder + "/MY.store";
    for (auto _ : state) {
        const std::vector<StoreCertificate> certificates =
            ParseStoreFile(ReadWholeFile(path).value()).value();
        for (const StoreCertificate& certificate : certificates) {
            const unsigned char* p = certificate.Der().data();
            X509* decoded = d2i_X509(nullptr, &p, static_cast<long>(certificate.Der().size()));
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(certificate.Der().data(), certificate.Der().size(), digest);
            std::string base64(4 * ((certificate.Der().size() + 2) / 3) + 1, '\0');
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                            certificate.Der().data(), static_cast<int>(certificate.Der().size()));
            benchmark::DoNotOptimize(digest);
            benchmark::DoNotOptimize(base64);
            X509_free(decoded);
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_GetStoreCertInfo)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);
BENCHMARK(BM_PlainOpenSslFloor)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace velka

BENCHMARK_MAIN();
