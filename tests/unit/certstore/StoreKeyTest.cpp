#include <gtest/gtest.h>

#include <filesystem>

#include "Fakes.h"
#include "StoreFixture.h"
#include "certstore/KeySealing.h"
#include "support/ByteText.h"

namespace velka {
namespace {

using test::IssuedCert;

std::string KeyringText(unsigned char fill) {
    return Base64Encode(std::vector<unsigned char>(kStoreKeySize, fill));
}

// The user's stores with a scripted keyring in place of the Secret Service.
class StoreKeyTest : public testing::Test {
  protected:
    std::string Folder() const { return home / "certstore"; }
    std::string KeyFilePath() const { return Folder() + "/store.key"; }
    UserCertificateStores::Options WithKeyring() const {
        UserCertificateStores::Options options;
        options.keyring = keyring;
        return options;
    }

    std::unique_ptr<CertStore> Import(UserCertificateStores& stores) const {
        test::Pkcs12Spec params;
        params.entity = &user;
        return stores.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                                {.overwriteExistingKeys = true, .exportableKeys = true});
    }
    // Whether a fresh client opens the key the imported certificate names.
    bool KeyOpens(const CertStore& imported) {
        UserCertificateStores fresh(Folder(), WithKeyring());
        return fresh.PrivateKeyState(imported.Certificates().at(0)).held;
    }

    test::TempHome home;
    std::shared_ptr<test::ScriptedKeyring> keyring = std::make_shared<test::ScriptedKeyring>();
    const IssuedCert user = test::UserCertificate("USER01", "0A1B");
};

struct LockedCase {
    const char* name;
    bool itemHeld;                   // the keyring holds the store's key already
    std::deque<bool> unlockAnswers;  // the user's answers to the unlock prompts, in turn
    bool firstImportTakes;
};

class LockedKeyringTest : public StoreKeyTest, public testing::WithParamInterface<LockedCase> {};

// One client session: a locked keyring is asked once per import, a refusal keeps nothing and
// creates or replaces nothing, and the next import asks again.
TEST_P(LockedKeyringTest, AsksOncePerImportAndNeverStandsInForTheKeyring) {
    const LockedCase& c = GetParam();
    const std::string held = KeyringText(0x11);
    if (c.itemHeld) {
        keyring->items[Folder()] = held;
    }
    keyring->locked = true;
    keyring->unlockAnswers = c.unlockAnswers;
    UserCertificateStores stores(Folder(), WithKeyring());

    EXPECT_EQ(Import(stores) != nullptr, c.firstImportTakes);
    EXPECT_EQ(keyring->prompts, 1);
    if (!c.firstImportTakes) {
        EXPECT_EQ(test::FolderEntries(Folder() + "/keys"), std::vector<std::string>{});
        EXPECT_EQ(keyring->items.size(), c.itemHeld ? 1u : 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));

    const std::unique_ptr<CertStore> imported = Import(stores);
    ASSERT_TRUE(imported);
    EXPECT_EQ(keyring->prompts, c.firstImportTakes ? 1 : 2) << "an unlocked keyring asks nothing";
    if (c.itemHeld) {
        EXPECT_EQ(keyring->items[Folder()], held);
    }
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    EXPECT_TRUE(KeyOpens(*imported));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockedKeyringTest,
    testing::Values(LockedCase{"PromptAccepted", true, {true}, true},
                    LockedCase{"PromptDeclinedThenAccepted", true, {false, true}, false},
                    LockedCase{"NoItemPromptDeclinedThenAccepted", false, {false, true}, false}),
    [](const testing::TestParamInfo<LockedCase>& info) { return info.param.name; });

TEST_F(StoreKeyTest, AKeyFileGivesWayToAnItemCreatedMeanwhileOnlyAfterResealing) {
    keyring->available = false;
    std::unique_ptr<CertStore> imported;
    {
        UserCertificateStores offline(Folder(), WithKeyring());
        imported = Import(offline);
        ASSERT_TRUE(imported);
        ASSERT_TRUE(std::filesystem::exists(KeyFilePath()));
    }
    // Another client puts its own key into the keyring just before this one would.
    keyring->available = true;
    const std::string theirs = KeyringText(0x22);
    keyring->beforeCreate = [&] { keyring->items[Folder()] = theirs; };

    UserCertificateStores online(Folder(), WithKeyring());
    ASSERT_TRUE(online.OpenSystemStore(SystemStore::My));
    EXPECT_EQ(keyring->items[Folder()], theirs);
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
    EXPECT_TRUE(KeyOpens(*imported)) << "resealed under the keyring's key before the file went";
}

}  // namespace
}  // namespace velka
