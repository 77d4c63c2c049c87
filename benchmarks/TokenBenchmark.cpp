// The token module as a program uses it, loaded with dlopen, each figure beside OpenSSL doing
// the same work with everything in memory:
// - the first listing after C_Initialize (a search for all, then class, identifier, label and
//   value of each object; the store is read) for 1, 100 and 1,000 certificates in "MY", beside
//   OpenSSL decoding the same certificates (BM_OpenSslDecode); later listings find the store
//   unchanged (BM_ListObjects);
// - repeated signatures (C_SignInit and C_Sign) with an RSA-2048 key (SHA-256 with PKCS #1) and
//   a P-256 key (ECDSA with SHA-256), beside OpenSSL signing the same with the key in memory
//   (BM_OpenSslSign). The first signature after C_Initialize opens the key from the store; the
//   module keeps it for the next ones.
// The listing's certificates share one key.
//
//   build/release/benchmarks/token_benchmark                       (store key in its file)
//   tests/scripts/with-secret-service build/release/benchmarks/token_benchmark  (in a keyring)

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "CertFactory.h"
#include "TempHome.h"
#include "certstore/KeySet.h"
#include "certstore/UserCertificateStores.h"
#include "support/Digest.h"

namespace velka {
namespace {

CK_FUNCTION_LIST* Module() {
    static CK_FUNCTION_LIST* list = [] {
        void* library = ::dlopen(VELKA_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto get =
            library == nullptr
                ? nullptr
                : reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        CK_FUNCTION_LIST* functions = nullptr;
        if (get == nullptr || get(&functions) != CKR_OK) {
            std::abort();
        }
        return functions;
    }();
    return list;
}

// A home whose "MY" holds count certificates of one key; the key imported as a client does.
class BenchStore {
  public:
    explicit BenchStore(int count) {
        UserCertificateStores stores(home_ / ".velkapc/certstore");
        const test::TestChain chain = test::MakeChain("USER", "1001");
        test::Pkcs12Spec params;
        params.entity = &chain.user;
        const std::string der = test::MakePkcs12(params);
        const std::vector<unsigned char> bytes(der.begin(), der.end());
        const auto imported = stores.ImportPfx(bytes, "Pa55word", {});
        if (!imported) {
            std::abort();
        }
        const std::string keyName = imported->Certificates().front().KeyName();
        std::vector<StoreCertificate> certificates{imported->Certificates().front()};
        for (const test::IssuedCert& other :
             test::MakeCertificates(chain.intermediate, count - 1, "USER", "0B")) {
            certificates.emplace_back(CertDer(other.cert.get()), keyName);
        }
        if (!stores.AddNewerToSystemStores({{SystemStore::My, certificates}})) {
            std::abort();
        }
        // A P-256 key beside the RSA key.
        test::CertSpec ecSpec;
        ecSpec.subject = {{"CN", "EC USER"}};
        ecSpec.serialHex = "0E01";
        ecSpec.isCa = false;
        ecSpec.ecCurve = "P-256";
        test::IssuedCert ec = test::MakeCertificate(ecSpec, &chain.intermediate);
        test::Pkcs12Spec ecParams;
        ecParams.entity = &ec;
        const std::string ecDer = test::MakePkcs12(ecParams);
        const auto ecImported = stores.ImportPfx(
            std::vector<unsigned char>(ecDer.begin(), ecDer.end()), "Pa55word", {});
        if (!ecImported || !stores.AddNewerToSystemStores(
                               {{SystemStore::My, {ecImported->Certificates().front()}}})) {
            std::abort();
        }
        for (const StoreCertificate& certificate : certificates) {
            ders_.push_back(certificate.Der());
        }
        rsaKey_ = test::TestKey();
        ecKey_ = std::move(ec.key);
    }
    const test::TempHome& Home() const { return home_; }
    EVP_PKEY* Key(CK_KEY_TYPE type) const { return type == CKK_EC ? ecKey_.get() : rsaKey_.get(); }
    // The DER of the certificates of the one key, as the store holds them.
    const std::vector<std::vector<unsigned char>>& Ders() const { return ders_; }

  private:
    test::TempHome home_;
    EvpPkeyPtr rsaKey_;
    EvpPkeyPtr ecKey_;
    std::vector<std::vector<unsigned char>> ders_;
};

BenchStore& StoreOf(int count) {
    static std::map<int, std::unique_ptr<BenchStore>> stores;
    auto& store = stores[count];
    if (!store) {
        store = std::make_unique<BenchStore>(count);
    }
    // Each store's home in turn: the module finds its store through $HOME.
    ::setenv("HOME", store->Home().path().c_str(), 1);
    return *store;
}

// A search for every object, then four attributes of each; the number of objects.
size_t ListObjects(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE session) {
    std::vector<CK_OBJECT_HANDLE> objects;
    p->C_FindObjectsInit(session, nullptr, 0);
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while (p->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0) {
        objects.insert(objects.end(), batch, batch + count);
    }
    p->C_FindObjectsFinal(session);
    std::vector<unsigned char> buffer(8192);
    for (CK_OBJECT_HANDLE object : objects) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                     {CKA_ID, buffer.data(), 64},
                                     {CKA_LABEL, buffer.data() + 64, 128},
                                     {CKA_VALUE, buffer.data() + 192, buffer.size() - 192}};
        p->C_GetAttributeValue(session, object, attributes, 4);
    }
    return objects.size();
}

CK_SESSION_HANDLE OpenToken(CK_FUNCTION_LIST* p) {
    CK_SESSION_HANDLE session = 0;
    if (p->C_Initialize(nullptr) != CKR_OK ||
        p->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        std::abort();
    }
    return session;
}

void BM_FirstListing(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    CK_FUNCTION_LIST* p = Module();
    for (auto _ : state) {
        const CK_SESSION_HANDLE session = OpenToken(p);
        benchmark::DoNotOptimize(ListObjects(p, session));
        p->C_Finalize(nullptr);
    }
    state.SetComplexityN(state.range(0));
}

void BM_ListObjects(benchmark::State& state) {
    StoreOf(static_cast<int>(state.range(0)));
    CK_FUNCTION_LIST* p = Module();
    const CK_SESSION_HANDLE session = OpenToken(p);
    size_t objects = ListObjects(p, session);
    for (auto _ : state) {
        objects = ListObjects(p, session);
    }
    state.counters["objects"] = static_cast<double>(objects);
    p->C_Finalize(nullptr);
    state.SetComplexityN(state.range(0));
}

void BM_OpenSslDecode(benchmark::State& state) {
    BenchStore& store = StoreOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const std::vector<unsigned char>& der : store.Ders()) {
            const unsigned char* p = der.data();
            const X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            benchmark::DoNotOptimize(certificate.get());
        }
    }
    state.SetComplexityN(state.range(0));
}

// The mechanism each key type signs with here.
CK_MECHANISM_TYPE SignMechanism(CK_KEY_TYPE type) {
    return type == CKK_EC ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
}

// The store's private key of this type, or CK_INVALID_HANDLE.
CK_OBJECT_HANDLE FindPrivateKey(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE session, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &privateKey, sizeof privateKey},
                           {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    p->C_FindObjectsInit(session, find, 2);
    p->C_FindObjects(session, &key, 1, &found);
    p->C_FindObjectsFinal(session);
    return found == 1 ? key : CK_INVALID_HANDLE;
}

// One single-part signature of a short text.
bool SignOnce(CK_FUNCTION_LIST* p, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
              CK_MECHANISM& mechanism) {
    CK_BYTE data[] = "the data to sign";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    return p->C_SignInit(session, &mechanism, key) == CKR_OK &&
           p->C_Sign(session, data, sizeof data - 1, signature, &length) == CKR_OK;
}

void BM_Sign(benchmark::State& state, CK_KEY_TYPE type) {
    StoreOf(1);
    CK_FUNCTION_LIST* p = Module();
    const CK_SESSION_HANDLE session = OpenToken(p);
    const CK_OBJECT_HANDLE key = FindPrivateKey(p, session, type);
    CK_MECHANISM mechanism{SignMechanism(type), nullptr, 0};
    const auto sign = [&] {
        return key != CK_INVALID_HANDLE && SignOnce(p, session, key, mechanism);
    };
    // The first signature opens the key; the figure is for the ones after it.
    if (!sign()) {
        state.SkipWithError("signing failed");
    }
    for (auto _ : state) {
        if (!sign()) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    p->C_Finalize(nullptr);
}

// Four threads, each with its own session, sign 25 times each per iteration: with no lock of
// the whole module across a signature, the time per signature falls below one thread's on a
// machine with more than one core.
void BM_SignFourThreads(benchmark::State& state) {
    StoreOf(1);
    CK_FUNCTION_LIST* p = Module();
    const CK_SESSION_HANDLE first = OpenToken(p);
    const CK_OBJECT_HANDLE key = FindPrivateKey(p, first, CKK_RSA);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<bool> failed{key == CK_INVALID_HANDLE};
    const auto signMany = [&] {
        CK_SESSION_HANDLE session = 0;
        if (p->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            failed = true;
            return;
        }
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        for (int i = 0; i < kEach; ++i) {
            if (!SignOnce(p, session, key, mechanism)) {
                failed = true;
            }
        }
        p->C_CloseSession(session);
    };
    signMany();  // opens the key
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back(signMany);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    if (failed) {
        state.SkipWithError("signing failed");
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
    p->C_Finalize(nullptr);
}

void BM_OpenSslSign(benchmark::State& state, CK_KEY_TYPE type) {
    BenchStore& store = StoreOf(1);
    const unsigned char data[] = "the data to sign";
    unsigned char signature[512];
    for (auto _ : state) {
        const EvpMdCtxPtr context(EVP_MD_CTX_new());
        size_t length = sizeof signature;
        if (EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                  store.Key(type), nullptr) != 1 ||
            EVP_DigestSign(context.get(), signature, &length, data, sizeof data - 1) != 1) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

// Each token figure next to its OpenSSL floor.
BENCHMARK(BM_FirstListing)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecode)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListObjects)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sign, rsa2048, CKK_RSA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSslSign, rsa2048, CKK_RSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sign, p256, CKK_EC)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenSslSign, p256, CKK_EC)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velka

BENCHMARK_MAIN();
