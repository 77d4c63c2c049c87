// Run through tests/scripts/with-secret-service. The login keyring is locked over the Secret
// Service's own Lock call; with no display, gnome-keyring's unlock prompt cannot be shown and
// counts as dismissed at once, as when the user closes it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "MethodsFixture.h"
#include "StoreKeyHelpers.h"
#include "support/TextEncoding.h"

namespace velka {
namespace {

using nlohmann::json;

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLoginPath = "/org/freedesktop/secrets/collection/login";
// The password tests/scripts/with-secret-service gives the login keyring.
constexpr const char* kLoginPassword = "test keyring password";

// A call to gnome-keyring on the session bus; the reply, or null after a failed expectation.
GVariant* CallKeyring(const char* path, const char* interface, const char* method,
                      GVariant* parameters) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = bus == nullptr ? nullptr
                                     : g_dbus_connection_call_sync(
                                           bus, kSecrets, path, interface, method, parameters,
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << error->message;
    if (error != nullptr) {
        g_error_free(error);
    }
    if (bus != nullptr) {
        g_object_unref(bus);
    }
    return reply;
}

bool LoginLocked() {
    GVariant* reply =
        CallKeyring(kLoginPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (reply == nullptr) {
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = g_variant_get_boolean(value) == TRUE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

void LockLogin() {
    const char* paths[] = {kLoginPath, nullptr};
    if (GVariant* reply = CallKeyring(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                                      g_variant_new("(^ao)", paths))) {
        g_variant_unref(reply);
    }
}

// As the desktop does at login: gnome-keyring's own call with the password, no prompt. The
// password travels in a plain session of this connection.
void UnlockLogin() {
    GVariant* opened = CallKeyring(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                   g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_NE(opened, nullptr);
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new("(o@ay@ays)", session,
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kLoginPassword,
                                                               std::strlen(kLoginPassword), 1),
                                     "text/plain");
    if (GVariant* reply = CallKeyring(
            kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginPath, secret))) {
        g_variant_unref(reply);
    }
    g_variant_unref(output);
    g_variant_unref(opened);
}

struct LockedCase {
    const char* name;
    bool keyringHoldsKey;  // a certificate was imported while the keyring was unlocked
    bool import;           // the request imports a second certificate, else exports the first
    const char* refusedCode;
    const char* logLine;  // up to the store folder
};

class LockedSecretServiceTest : public test::MethodsFixture,
                                public testing::WithParamInterface<LockedCase> {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through tests/scripts/with-secret-service";
    }

    json Request() {
        if (GetParam().import) {
            return Send({{"method", "ImportIECertWithPfxFile"},
                         {"pfxMima", "file-pw"},
                         {"userPath", second}});
        }
        return Send({{"method", "QueryIECert"}, {"certFilter", "S_CN=USER01"}, {"mima", "pw"}});
    }
    // This test's client must not have read the store key yet: it keeps a key once read.
    void AddWithAnotherClient() {
        UserCertificateStores other(StoreFolder());
        test::Pkcs12Spec params;
        params.entity = &user;
        const std::unique_ptr<CertStore> imported =
            other.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                            {.overwriteExistingKeys = true, .exportableKeys = true});
        ASSERT_TRUE(imported);
        ASSERT_TRUE(
            other.OpenSystemStore(SystemStore::My)->AddNewer(imported->Certificates().at(0)));
    }
    test::CommandResult KeyringSecret() const {
        return test::RunCommand("secret-tool lookup folder '" + StoreFolder() + "'");
    }
    std::vector<std::string> KeyFiles() const {
        const std::string keys = StoreFolder() + "/keys";
        return std::filesystem::exists(keys) ? test::FolderEntries(keys)
                                             : std::vector<std::string>{};
    }

    const test::IssuedCert user = test::UserCertificate("USER01", "0A1B");
    const std::string second = home / "second.pfx";
};

// The refused request answers its missing-key status and says why in the log; nothing is
// written, no key file stands in, the keyring's item is neither replaced nor added, and the
// same client's next request, once the keyring is unlocked, succeeds.
TEST_P(LockedSecretServiceTest, ADismissedUnlockPromptRefusesTheRequestAndChangesNothing) {
    const LockedCase& c = GetParam();
    WritePfx(second, "file-pw", "USER02", "0B02");
    if (c.keyringHoldsKey) {
        AddWithAnotherClient();
    }
    const test::CommandResult before = KeyringSecret();
    ASSERT_EQ(before.status, c.keyringHoldsKey ? 0 : 1) << before.output;
    const std::vector<std::string> keyFiles = KeyFiles();
    const size_t heldInMy = c.keyringHoldsKey ? 1 : 0;

    LockLogin();
    ASSERT_TRUE(LoginLocked());
    EXPECT_EQ(Request()["errorCode"], c.refusedCode);
    EXPECT_TRUE(LogHas(std::string("WARN - ") + c.logLine + ": " + StoreFolder() + "\n")) << Log();
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/store.key"));
    EXPECT_EQ(KeyFiles(), keyFiles);
    EXPECT_TRUE(LoginLocked()) << "the keyring service is still there, still locked";

    UnlockLogin();
    ASSERT_FALSE(LoginLocked());
    EXPECT_EQ(KeyringSecret().output, before.output);
    EXPECT_EQ(Held(SystemStore::My).size(), heldInMy);
    EXPECT_EQ(Request()["errorCode"], "0");
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/store.key"));
    if (c.keyringHoldsKey) {
        EXPECT_EQ(KeyringSecret().output, before.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockedSecretServiceTest,
    testing::Values(LockedCase{"Export", true, false, "1214108",
                               "Secret Service 金鑰圈仍鎖定 (解鎖提示被拒絕、關閉或無法顯示)，"
                               "無法取得憑證存放區的金鑰"},
                    LockedCase{"ImportBesideHeldKeys", true, true, "1212013",
                               "Secret Service 金鑰圈仍鎖定 (解鎖提示被拒絕、關閉或無法顯示)，"
                               "無法取得憑證存放區的金鑰"},
                    LockedCase{"ImportIntoANewStore", false, true, "1212013",
                               "Secret Service 金鑰圈仍鎖定或拒絕存入，未建立憑證存放區的金鑰"}),
    [](const testing::TestParamInfo<LockedCase>& info) { return info.param.name; });

// A store made where no keyring answered keeps its key in store.key. A keyring that appears later
// but stays locked, holding no item of ours, hides nothing: the file's key is the store key until
// the keyring opens and takes it over.
class FileKeyBesideALockedKeyringTest : public test::MethodsFixture {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through tests/scripts/with-secret-service";
    }
};

TEST_F(FileKeyBesideALockedKeyringTest, FileKeyServesUntilTheKeyringOpens) {
    const test::IssuedCert user = test::UserCertificate("USER01", "0A1B");
    {
        // No session bus: no keyring answers.
        const test::NoSessionBus noBus;
        UserCertificateStores early(StoreFolder());
        test::Pkcs12Spec params;
        params.entity = &user;
        const std::unique_ptr<CertStore> imported =
            early.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                            {.overwriteExistingKeys = true, .exportableKeys = true});
        ASSERT_TRUE(imported);
        ASSERT_TRUE(
            early.OpenSystemStore(SystemStore::My)->AddNewer(imported->Certificates().at(0)));
    }
    ASSERT_TRUE(std::filesystem::exists(StoreFolder() + "/store.key"));
    const std::string lookup = "secret-tool lookup folder '" + StoreFolder() + "'";
    ASSERT_NE(test::RunCommand(lookup).status, 0) << "no item of ours in the keyring";

    LockLogin();
    ASSERT_TRUE(LoginLocked());
    const std::string second = home / "second.pfx";
    WritePfx(second, "file-pw", "USER02", "0B02");
    EXPECT_EQ(Send({{"method", "ImportIECertWithPfxFile"},
                    {"pfxMima", "file-pw"},
                    {"userPath", second}})["errorCode"],
              "0");
    EXPECT_EQ(Send({{"method", "QueryIECert"},
                    {"certFilter", "S_CN=USER01"},
                    {"mima", "pw"}})["errorCode"],
              "0");
    EXPECT_TRUE(std::filesystem::exists(StoreFolder() + "/store.key"));
    EXPECT_TRUE(LoginLocked());

    // Once the keyring opens, the key moves into it.
    UnlockLogin();
    UserCertificateStores later(StoreFolder());
    test::Pkcs12Spec params;
    params.entity = &user;
    ASSERT_TRUE(later.ImportPfx(test::Pkcs12Bytes(params), "Pa55word",
                                {.overwriteExistingKeys = true, .exportableKeys = true}));
    EXPECT_EQ(test::RunCommand(lookup).status, 0);
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/store.key"));
}

}  // namespace
}  // namespace velka
