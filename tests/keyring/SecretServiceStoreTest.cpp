// Run through tests/scripts/with-secret-service: a session bus of their own with an unlocked
// gnome-keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ReportStatus.h"
#include "StoreFixture.h"
#include "StoreKeyHelpers.h"
#include "certificates/StoreExport.h"
#include "certstore/KeySealing.h"
#include "certstore/SecretKeyring.h"
#include "pkcs12/PfxCodec.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"

namespace velka {
namespace {

using test::IssuedCert;

// How our items are told apart from other programs' items with a "folder" attribute.
constexpr const char* kSchemaAttribute = "xdg:schema org.velkapc.CertificateStoreKey";

class SecretServiceStoreTest : public test::StoreFixture {
  protected:
    // Stops the test at once when no session bus address is set, since the keyring these tests
    // check lives on that bus.
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through tests/scripts/with-secret-service";
    }

    std::string KeyPath(const IssuedCert& issued) const {
        // Where the store keeps a certificate key's sealed file: under keys/, named by
        // KeySet::NameOf of that key.
        return StoreFolder() + "/keys/" + KeySet::NameOf(issued.key.get()) + ".key";
    }
    // The file that holds the store key when no keyring answers; the tests expect it to be absent
    // whenever the keyring holds the key.
    std::string KeyFilePath() const { return StoreFolder() + "/store.key"; }

    // What the keyring holds for the store, as any program of the user sees it.
    test::CommandResult KeyringSecret() const {
        // Matches on the folder attribute only, without the schema attribute. Status 0 means some
        // item for the folder was found, and output then carries its secret.
        return test::RunCommand("secret-tool lookup folder '" + StoreFolder() + "'");
    }

    // A fresh client on the same folder: the status of exporting the certificate and the key
    // that came out.
    RequestStatus Query(const std::string& cn, EvpPkeyPtr* key = nullptr) {
        // A separate client on the same folder that has added nothing itself, so the export must
        // read the store key from wherever the fixture's client left it.
        UserCertificateStores fresh(StoreFolder());
        // The fresh client's clock is the fixture's now, so certificate validity is judged at the
        // same moment.
        const StoreContext freshContext{fresh, [this] { return now; }};
        RequestStatus status;
        const std::string b64 =
            test::Report(status, QueryStoreCertPfx(freshContext, "S_CN=" + cn, "pw")).value_or("");
        // The key is decoded only when the export succeeded; on failure b64 is empty and *key is
        // left as it was.
        if (key != nullptr && status.errorCode == 0) {
            std::optional<PfxContents> contents =
                DecodePfx(Base64Decode(b64).value_or(std::vector<unsigned char>{}), "pw");
            // Only a PFX with exactly one keyed entry yields a key; otherwise *key is left
            // untouched.
            if (contents && contents->keyed.size() == 1) {
                *key = std::move(contents->keyed[0].key);
            }
        }
        return status;
    }

    const IssuedCert user = test::UserCertificate("USER01", "0A1B");
};

TEST_F(SecretServiceStoreTest, StoreKeyLivesInTheLoginKeyring) {
    AddToMy(user);
    // With a keyring answering, adding a certificate with a key writes no store.key, and the
    // keyring's secret is base64 of exactly kStoreKeySize bytes.
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    const test::CommandResult secret = KeyringSecret();
    ASSERT_EQ(secret.status, 0) << secret.output;
    EXPECT_EQ(Base64Decode(secret.output).value_or(std::vector<unsigned char>{}).size(),
              kStoreKeySize);
    // The key file on disk must not show the private key in the clear, and no notice about the
    // store key is raised.
    EXPECT_FALSE(test::KeyFileShowsKey(KeyPath(user), user.key.get()));
    EXPECT_EQ(stores.StoreKeyNotice(), "");

    EvpPkeyPtr exported;
    // A fresh client gets the same key back, so the keyring's secret does unseal the key file.
    EXPECT_EQ(Query("USER01", &exported).errorCode, 0);
    EXPECT_EQ(EVP_PKEY_eq(exported.get(), user.key.get()), 1);
}

TEST_F(SecretServiceStoreTest, WrongOrMissingKeyringKeyIsAMissingKey) {
    AddToMy(user);
    // A wrong key of the right size, stored with our schema attribute, so it is our item for this
    // folder but cannot unseal the key file.
    const std::string other = Base64Encode(std::vector<unsigned char>(kStoreKeySize, 0x5a));
    ASSERT_EQ(test::RunCommand("secret-tool clear folder '" + StoreFolder() + "'").status, 0);
    ASSERT_EQ(test::RunCommand("printf %s '" + other + "' | secret-tool store --label=other " +
                               kSchemaAttribute + " folder '" + StoreFolder() + "'")
                  .status,
              0);
    // A wrong key here and, further down, no key at all give the same error code.
    EXPECT_EQ(Query("USER01").errorCode, 1214108);

    ASSERT_EQ(test::RunCommand("secret-tool clear folder '" + StoreFolder() + "'").status, 0);
    EXPECT_EQ(Query("USER01").errorCode, 1214108);
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath())) << "looking never creates a key";
}

TEST_F(SecretServiceStoreTest, OnlyOurOwnItemHoldsTheStoreKeyAndItIsNeverReplaced) {
    // Another program's item for the same folder comes first.
    const std::string theirs = Base64Encode(std::vector<unsigned char>(kStoreKeySize, 0x5a));
    // These attributes lack our schema attribute, and the item is stored before the store ever
    // asks, so a lookup by folder alone could find this item first.
    const std::string theirAttributes = "owner other folder '" + StoreFolder() + "'";
    ASSERT_EQ(test::RunCommand("printf %s '" + theirs + "' | secret-tool store --label=other " +
                               theirAttributes)
                  .status,
              0);
    // The store must create its own item rather than take the other program's secret as its key.
    AddToMy(user);
    const auto ours = [&] {
        return test::RunCommand(std::string("secret-tool lookup ") + kSchemaAttribute +
                                " folder '" + StoreFolder() + "'");
    };
    const test::CommandResult created = ours();
    ASSERT_EQ(created.status, 0) << created.output;
    // Our item holds a new key, and the other program's item keeps its own secret.
    EXPECT_NE(created.output, theirs);
    EXPECT_EQ(test::RunCommand("secret-tool lookup " + theirAttributes).output, theirs);

    // Add on a folder that already has our item answers Found and keeps the existing secret, as
    // the unchanged lookup below shows; replacing it would leave keys sealed under the old secret
    // unreadable.
    EXPECT_EQ(SecretServiceKeyring()->Add(StoreFolder(), "replacement"),
              SecretKeyring::Answer::Found);
    EXPECT_EQ(ours().output, created.output);
    EvpPkeyPtr exported;
    EXPECT_EQ(Query("USER01", &exported).errorCode, 0);
    EXPECT_EQ(EVP_PKEY_eq(exported.get(), user.key.get()), 1);
}

TEST_F(SecretServiceStoreTest, KeyFileMovesIntoTheKeyringOnceOneAnswers) {
    std::string fileKey;
    {
        // While noBus is in scope no keyring answers, so this client falls back to store.key.
        const test::NoSessionBus noBus;
        UserCertificateStores withoutKeyring(StoreFolder());
        test::Pkcs12Spec params;
        params.entity = &user;
        ASSERT_TRUE(
            withoutKeyring.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                                     {.overwriteExistingKeys = false, .exportableKeys = true}));
        // The raw key bytes, kept to compare with what later lands in the keyring.
        fileKey = test::ReadFileBytes(KeyFilePath());
        ASSERT_EQ(fileKey.size(), kStoreKeySize);
        // Nothing reached the keyring while the bus was unavailable.
        EXPECT_NE(KeyringSecret().status, 0);
    }
    AddToMy(user);  // the fixture's client, with the keyring answering

    // Once the keyring answers, the file's key is moved over unchanged: the file is gone and the
    // keyring's secret decodes to the same bytes, so keys already sealed under it still open.
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    EXPECT_EQ(Base64Decode(KeyringSecret().output),
              std::vector<unsigned char>(fileKey.begin(), fileKey.end()));
    EvpPkeyPtr exported;
    EXPECT_EQ(Query("USER01", &exported).errorCode, 0);
    EXPECT_EQ(EVP_PKEY_eq(exported.get(), user.key.get()), 1);
}

TEST_F(SecretServiceStoreTest, KeysSealedWhileNoKeyringAnsweredAreResealedUnderItsKey) {
    AddToMy(user);  // the keyring holds the store key
    test::CertSpec secondParams;
    secondParams.subject = {{"CN", "USER02"}};
    secondParams.serialHex = "0B02";
    secondParams.notBefore = test::kStoreNow - test::kDay;
    secondParams.notAfter = test::kStoreNow + test::kDay;
    secondParams.keyIndex = 3;
    const IssuedCert second = test::MakeCertificate(secondParams);
    {
        // Without a bus this client cannot reach the keyring's store key, so it seals USER02's key
        // under a key in store.key, while USER01's key stays sealed under the keyring's key.
        const test::NoSessionBus noBus;
        UserCertificateStores withoutKeyring(StoreFolder());
        test::Pkcs12Spec params;
        params.entity = &second;
        const std::unique_ptr<CertStore> imported =
            withoutKeyring.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                                     {.overwriteExistingKeys = false, .exportableKeys = true});
        ASSERT_TRUE(imported);
        ASSERT_TRUE(withoutKeyring.OpenSystemStore(SystemStore::My)
                        ->AddNewer(imported->Certificates().at(0)));
        ASSERT_TRUE(std::filesystem::exists(KeyFilePath()));
    }

    // Opening MY through a client whose keyring answers is what reseals: afterwards store.key is
    // gone and both keys export.
    UserCertificateStores reopened(StoreFolder());
    ASSERT_TRUE(reopened.OpenSystemStore(SystemStore::My));
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    for (const auto& [cn, issued] : {std::pair{"USER01", &user}, {"USER02", &second}}) {
        EvpPkeyPtr exported;
        EXPECT_EQ(Query(cn, &exported).errorCode, 0) << cn;
        EXPECT_EQ(EVP_PKEY_eq(exported.get(), issued->key.get()), 1) << cn;
        // After resealing, neither key file shows its key in the clear.
        EXPECT_FALSE(test::KeyFileShowsKey(KeyPath(*issued), issued->key.get())) << cn;
    }
}

TEST_F(SecretServiceStoreTest, PlainKeyFilesOfAnOlderStoreAreSealedUnderTheKeyringKey) {
    AddToMy(user);
    // Overwrites the sealed key file with a plain one, as an older store wrote it, and clears the
    // keyring so that no store key exists.
    test::WriteFileBytes(KeyPath(user), test::PlainKeyFile(user.key.get()));
    ASSERT_EQ(test::RunCommand("secret-tool clear folder '" + StoreFolder() + "'").status, 0);

    UserCertificateStores reopened(StoreFolder());
    // Opening MY seals the plain key under a store key that now sits in the keyring, not in
    // store.key.
    ASSERT_TRUE(reopened.OpenSystemStore(SystemStore::My));
    EXPECT_FALSE(test::KeyFileShowsKey(KeyPath(user), user.key.get()));
    EXPECT_EQ(KeyringSecret().status, 0);
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    EvpPkeyPtr exported;
    EXPECT_EQ(Query("USER01", &exported).errorCode, 0);
    EXPECT_EQ(EVP_PKEY_eq(exported.get(), user.key.get()), 1);
}

TEST(SecretServiceKeyring, AnswersUnavailableAtOnceWithoutASessionBus) {
    // Lookup and Add both report Unavailable, the answer under which a client falls back to
    // store.key in the tests above.
    const test::NoSessionBus noBus;
    std::string secret;
    EXPECT_EQ(SecretServiceKeyring()->Lookup("/nowhere", secret),
              SecretKeyring::Answer::Unavailable);
    EXPECT_EQ(SecretServiceKeyring()->Add("/nowhere", "x"), SecretKeyring::Answer::Unavailable);
}

}  // namespace
}  // namespace velka
