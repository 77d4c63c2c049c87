// ImportPkcs12ToStores of a certificate file holding a user certificate with its chain and 10,
// 100 or 1,000 further certificates, into empty stores, beside the floor of decoding the same
// file with OpenSSL once. The import is one change of the stores, so it has to grow linearly.
//
//   build/release/benchmarks/store_import_benchmark

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "CertFactory.h"
#include "TempHome.h"
#include "certificates/StoreImport.h"
#include "certstore/UserCertificateStores.h"
#include "pkcs12/PfxCodec.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

const std::vector<unsigned char>& FileOf(int extras) {
    static std::map<int, std::vector<unsigned char>> made;
    std::vector<unsigned char>& file = made[extras];
    if (file.empty()) {
        const test::TestChain chain = test::MakeChain("USER", "1001");
        const std::vector<test::IssuedCert> others =
            test::MakeCertificates(chain.intermediate, extras, "EXTRA", "0B");
        test::Pkcs12Spec params;
        params.password = "bench";
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        for (const test::IssuedCert& other : others) {
            params.chain.push_back(&other);
        }
        const std::string der = test::MakePkcs12(params);
        file.assign(der.begin(), der.end());
    }
    return file;
}

void BM_ImportPkcs12ToStores(benchmark::State& state) {
    const std::vector<unsigned char>& file = FileOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto home = std::make_unique<test::TempHome>();
        UserCertificateStores stores(*home / ".velkapc/certstore");
        state.ResumeTiming();
        if (!ImportPkcs12ToStores(stores, file, "bench")) {
            state.SkipWithError("import failed");
            break;
        }
        state.PauseTiming();
        home.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void BM_DecodeFloor(benchmark::State& state) {
    const std::vector<unsigned char>& file = FileOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodePfx(file, "bench"));
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ImportPkcs12ToStores)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_DecodeFloor)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace velka

BENCHMARK_MAIN();
