/*
 * Tests the sealing of private-key bytes, and the store that keeps its store key in a file.
 * SealBytes and UnsealBytes are checked directly: a sealed blob opens only with the same key and
 * the same name, fails on altered or short input, and differs on every call, while a fixed
 * known-answer blob pins the byte layout. KeyFileStoreTest adds a certificate through the fixture
 * and inspects the key file and store.key on disk. It then reopens the folder with a fresh
 * UserCertificateStores and exports a PFX, so every check goes through a real round trip on disk.
 * The parameterised cases spoil store.key or the key file in several ways, and each must count as
 * a missing key.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ReportStatus.h"
#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "certificates/StoreExport.h"
#include "certstore/KeySealing.h"
#include "pkcs12/PfxCodec.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using test::IssuedCert;

TEST(KeySealing, OpensOnlyWithTheSameKeyAndName) {
    const std::vector<unsigned char> key(kStoreKeySize, 0x11);
    const std::vector<unsigned char> otherKey(kStoreKeySize, 0x12);
    const std::vector<unsigned char> plain{'E', 1, 2, 3, 4};
    const std::optional<std::vector<unsigned char>> sealed = SealBytes(key, "name-a", plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(UnsealBytes(key, "name-a", *sealed), plain);
    EXPECT_FALSE(UnsealBytes(otherKey, "name-a", *sealed));
    // The name is bound into the seal, so the right key alone does not open it under another name.
    EXPECT_FALSE(UnsealBytes(key, "name-b", *sealed));
    std::vector<unsigned char> damaged = *sealed;
    // Flipping one bit in the middle must fail authentication instead of returning altered plain
    // bytes.
    damaged[damaged.size() / 2] ^= 1;
    EXPECT_FALSE(UnsealBytes(key, "name-a", damaged));
    // A blob of only eight bytes, shorter than a nonce plus a tag in the layout below, is refused.
    EXPECT_FALSE(UnsealBytes(key, "name-a", std::vector<unsigned char>(8)));
    EXPECT_NE(SealBytes(key, "name-a", plain), sealed) << "every seal takes a fresh nonce";
}

// Key files written by earlier versions keep opening: AES-256-GCM laid out as nonce, ciphertext,
// tag (the published GCM test case 16: 256-bit key, 96-bit nonce, associated data).
TEST(KeySealing, OpensTheStoresFormat) {
    const std::vector<unsigned char> key =
        *HexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::vector<unsigned char> associated =
        *HexDecode("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const std::vector<unsigned char> sealed = *HexDecode(
        "cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    // The associated data is binary, so its raw bytes are passed as the name through a string_view
    // over the vector.
    const std::string_view name(reinterpret_cast<const char*>(associated.data()),
                                associated.size());
    // Unsealing this blob shows that UnsealBytes splits it at fixed offsets and passes the name as
    // associated data. Any change to that split would stop existing key files from opening.
    EXPECT_EQ(UnsealBytes(key, name, sealed),
              HexDecode("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"));
}

// The store without a Secret Service: the store key lives in store.key.
class KeyFileStoreTest : public test::StoreFixture {
  protected:
    std::string KeyPath() const {
        // The key file sits under keys/, named by KeySet::NameOf of the user's key; the spoil
        // functions below damage this path.
        return StoreFolder() + "/keys/" + KeySet::NameOf(user.key.get()) + ".key";
    }

    // A fresh client on the same folder, which finds the store key anew.
    RequestStatus QueryWithFreshStores(std::optional<PfxContents>* contents = nullptr) {
        UserCertificateStores fresh(StoreFolder());
        // The fresh context reads the fixture's clock, so its validity checks use the same now as
        // the fixture.
        const StoreContext freshContext{fresh, [this] { return now; }};
        RequestStatus status;
        const std::string b64 =
            test::Report(status, QueryStoreCertPfx(freshContext, "S_CN=USER01", "pw")).value_or("");
        if (contents != nullptr && status.errorCode == 0) {
            *contents = DecodePfx(Base64Decode(b64).value_or(std::vector<unsigned char>{}), "pw");
        }
        return status;
    }

    // Kept for the fixture's lifetime, so every store opened in these tests runs without a session
    // bus.
    const test::NoSessionBus noBus;
    const IssuedCert user = test::UserCertificate("USER01", "0A1B");
};

TEST_F(KeyFileStoreTest, KeysAreSealedUnderAPrivateKeyFileThatIsAnnounced) {
    AddToMy(user);
    // The key file must not show the key in plain form, and it starts with the VKEY2 tag.
    EXPECT_FALSE(test::KeyFileShowsKey(KeyPath(), user.key.get()));
    EXPECT_EQ(test::ReadFileBytes(KeyPath()).substr(0, 5), "VKEY2");
    // store.key is owner-only, exactly kStoreKeySize bytes, and its path appears in
    // StoreKeyNotice.
    EXPECT_EQ(test::FileMode(StoreFolder() + "/store.key"), 0600u);
    EXPECT_EQ(test::ReadFileBytes(StoreFolder() + "/store.key").size(), kStoreKeySize);
    EXPECT_NE(stores.StoreKeyNotice().find(StoreFolder() + "/store.key"), std::string::npos);

    std::optional<PfxContents> contents;
    // A fresh client must find store.key on its own and export the same private key.
    EXPECT_EQ(QueryWithFreshStores(&contents).errorCode, 0);
    ASSERT_TRUE(contents && contents->keyed.size() == 1);
    EXPECT_EQ(EVP_PKEY_eq(contents->keyed[0].key.get(), user.key.get()), 1);
}

TEST_F(KeyFileStoreTest, PlainKeyFilesOfAnOlderStoreAreSealedOnOpen) {
    AddToMy(user);
    // Overwrites the sealed file with the plain form an older store wrote.
    test::WriteFileBytes(KeyPath(), test::PlainKeyFile(user.key.get()));
    ASSERT_TRUE(test::KeyFileShowsKey(KeyPath(), user.key.get())) << "the check sees a plain key";

    UserCertificateStores reopened(StoreFolder());
    // Opening My with a new client reseals the file in place with mode 0600 and keeps the key
    // exportable.
    ASSERT_TRUE(reopened.OpenSystemStore(SystemStore::My));
    EXPECT_FALSE(test::KeyFileShowsKey(KeyPath(), user.key.get()));
    EXPECT_EQ(test::FileMode(KeyPath()), 0600u);
    EXPECT_EQ(reopened.PrivateKeyState(Held(SystemStore::My).at(0)).exportable, true);
    std::optional<PfxContents> contents;
    EXPECT_EQ(QueryWithFreshStores(&contents).errorCode, 0);
    ASSERT_TRUE(contents && contents->keyed.size() == 1);
    EXPECT_EQ(EVP_PKEY_eq(contents->keyed[0].key.get(), user.key.get()), 1);
}

// A named way to spoil the store after a key has been added; spoil receives the store folder and
// the user's key file path.
struct UnopenableCase {
    const char* name;
    void (*spoil)(const std::string& storeFolder, const std::string& keyPath);
};

class UnopenableKeyCases : public KeyFileStoreTest,
                           public testing::WithParamInterface<UnopenableCase> {};

// Every spoilt case must give the same status as a key that is missing or not exportable, and a
// fresh client must report the key as not held. A broken seal never becomes an error of its own.
TEST_P(UnopenableKeyCases, AreMissingKeys) {
    AddToMy(user);
    GetParam().spoil(StoreFolder(), KeyPath());
    const RequestStatus status = QueryWithFreshStores();
    EXPECT_EQ(status.errorCode, 1214108);
    EXPECT_EQ(status.errorMsg, "系統certStore中私鑰被標記不可匯出或無私鑰");
    UserCertificateStores fresh(StoreFolder());
    EXPECT_FALSE(fresh.PrivateKeyState(Held(SystemStore::My).at(0)).held);
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, UnopenableKeyCases,
    testing::Values(
        UnopenableCase{"WrongStoreKey",
                       [](const std::string& folder, const std::string&) {
                           // Replaces store.key with other bytes, so the seal no longer
                           // authenticates.
                           test::WriteFileBytes(folder + "/store.key", std::string(32, 'x'));
                       }},
        UnopenableCase{"MissingStoreKey",
                       [](const std::string& folder, const std::string&) {
                           std::filesystem::remove(folder + "/store.key");
                       }},
        UnopenableCase{"DamagedKeyFile",
                       [](const std::string&, const std::string& keyPath) {
                           std::string bytes = test::ReadFileBytes(keyPath);
                           // Flips one bit three bytes from the end, which is inside the trailing
                           // tag in the layout shown above.
                           bytes[bytes.size() - 3] ^= 0x40;
                           test::WriteFileBytes(keyPath, bytes);
                       }},
        UnopenableCase{"TruncatedKeyFile",
                       [](const std::string&, const std::string& keyPath) {
                           // Keeps only the first nine bytes, fewer than a whole seal needs.
                           test::WriteFileBytes(keyPath, test::ReadFileBytes(keyPath).substr(0, 9));
                       }},
        // Another key's sealed file put in its place: the name is part of the seal.
        UnopenableCase{"AnotherKeysFile",
                       [](const std::string& folder, const std::string& keyPath) {
                           // Imports a second certificate with its own key (keyIndex 5) into the
                           // same folder and copies that key's sealed file over the user's. Both
                           // files are sealed under the same store key, so only the bound name
                           // tells them apart.
                           UserCertificateStores stores(folder);
                           test::Pkcs12Spec params;
                           test::CertSpec foreignParams;
                           foreignParams.keyIndex = 5;
                           const IssuedCert foreign = test::MakeCertificate(foreignParams);
                           params.entity = &foreign;
                           ASSERT_TRUE(stores.ImportPfx(test::Pkcs12Bytes(params), "Pa55word", {}));
                           std::filesystem::copy_file(
                               folder + "/keys/" + KeySet::NameOf(foreign.key.get()) + ".key",
                               keyPath, std::filesystem::copy_options::overwrite_existing);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velka
