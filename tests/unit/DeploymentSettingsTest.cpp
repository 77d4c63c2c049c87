/*
 * Tests loading velkapc.conf from a folder. A valid file must have every key read, and the
 * optional keys have defaults. Each malformed value must make LoadDeploymentSettings throw
 * DeploymentSettingsError, whose text names the key and contains no part of either hash key. The
 * fixture writes both anchor files first, so only the configuration decides the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "TempHome.h"
#include "TestDeployment.h"
#include "settings/DeploymentSettings.h"

namespace velka {
namespace {

using nlohmann::json;
using test::TempHome;
using test::WriteFileBytes;

// Every key has a value the loader accepts; each bad case below changes one key.
json ValidConf() {
    return json{{"portalOrigin", "https://portal.example:8443"},
                {"businessNo", "12345678"},
                {"hashKey1", test::kTestHashKey1},
                {"hashKey2", test::kTestHashKey2},
                {"updateTrustAnchor", "update-ca.pem"},
                {"portalTrustAnchor", "portal-ca.pem"}};
}

class DeploymentSettingsTest : public testing::Test {
  protected:
    DeploymentSettingsTest() {
        // Loading accepts these files even though their contents are not PEM.
        WriteFileBytes(home / "update-ca.pem", "update anchor");
        WriteFileBytes(home / "portal-ca.pem", "portal anchor");
    }
    void Write(const json& conf) { WriteFileBytes(home / "velkapc.conf", conf.dump()); }

    // The error text of loading the folder; fails the test when loading succeeds.
    std::string LoadError() {
        try {
            LoadDeploymentSettings(home.path());
        } catch (const DeploymentSettingsError& error) {
            // Any other exception escapes and fails the test on its own.
            return error.what();
        }
        ADD_FAILURE() << "settings were accepted";
        return "";
    }

    TempHome home;
};

TEST_F(DeploymentSettingsTest, ReadsEveryKey) {
    Write(ValidConf());
    const DeploymentSettings settings = LoadDeploymentSettings(home.path());
    EXPECT_EQ(settings.portalOrigin, "https://portal.example:8443");
    EXPECT_EQ(settings.businessNo, "12345678");
    EXPECT_EQ(settings.hashKey1.reveal(), test::kTestHashKey1);
    EXPECT_EQ(settings.hashKey2.reveal(), test::kTestHashKey2);
    // Anchor names are joined to the folder the settings were loaded from.
    EXPECT_EQ(settings.updateTrustAnchorPath, home / "update-ca.pem");
    EXPECT_EQ(settings.portalTrustAnchorPath, home / "portal-ca.pem");
}

TEST_F(DeploymentSettingsTest, PortalTrustAnchorIsOptional) {
    json conf = ValidConf();
    conf.erase("portalTrustAnchor");
    Write(conf);
    // Without the key, the path is the empty string.
    EXPECT_EQ(LoadDeploymentSettings(home.path()).portalTrustAnchorPath, "");
}

TEST_F(DeploymentSettingsTest, PublishingToTheSharedNssDatabaseIsOnUnlessTurnedOff) {
    json conf = ValidConf();
    Write(conf);
    EXPECT_TRUE(LoadDeploymentSettings(home.path()).publishToSharedNssDb);
    // The string "false" is refused below, so the flag must be a JSON boolean.
    conf["publishToSharedNssDb"] = false;
    Write(conf);
    EXPECT_FALSE(LoadDeploymentSettings(home.path()).publishToSharedNssDb);
}

TEST_F(DeploymentSettingsTest, MissingOrBrokenFileIsNamed) {
    EXPECT_NE(LoadError().find("velkapc.conf"), std::string::npos);
    // Valid JSON that is not an object also counts as a broken file.
    WriteFileBytes(home / "velkapc.conf", "[1, 2]");
    EXPECT_NE(LoadError().find("velkapc.conf"), std::string::npos);
}

TEST_F(DeploymentSettingsTest, SyntaxErrorDoesNotQuoteTheFile) {
    // The parser's own message would show the text around the fault: here, a hash key.
    WriteFileBytes(home / "velkapc.conf",
                   std::string("{\"hashKey1\": \"") + test::kTestHashKey1 + "\" \"x\"}");
    const std::string error = LoadError();
    EXPECT_NE(error.find("not valid JSON"), std::string::npos);
    // Checking the first 8 characters catches a quoted fragment of the key, not only the whole
    // key.
    EXPECT_EQ(error.find(std::string(test::kTestHashKey1).substr(0, 8)), std::string::npos);
}

struct BadSetting {
    const char* key;
    json value;  // null removes the key
};

class BadSettingTest : public DeploymentSettingsTest,
                       public testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, ErrorNamesTheKeyAndNoSecret) {
    json conf = ValidConf();
    if (GetParam().value.is_null()) {
        conf.erase(GetParam().key);
    } else {
        conf[GetParam().key] = GetParam().value;
    }
    Write(conf);
    const std::string error = LoadError();
    EXPECT_NE(error.find(std::string("\"") + GetParam().key + "\""), std::string::npos) << error;
    for (const std::string key : {test::kTestHashKey1, test::kTestHashKey2}) {
        EXPECT_EQ(error.find(key.substr(0, 8)), std::string::npos) << error;
    }
}

// Each case breaks one key. portalOrigin: missing, not a string, http, a trailing slash, a path,
// port 0 or 99999, no host, user info, or a space. businessNo: missing, seven digits, a letter, or
// a number. Hash key: missing, one character short or long, or containing G. Update anchor:
// missing, absent, escaping with ../, or empty. Portal anchor: absent or absolute. The NSS flag
// given as a string, and an unknown key.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingTest,
    testing::Values(
        BadSetting{"portalOrigin", nullptr}, BadSetting{"portalOrigin", 443},
        BadSetting{"portalOrigin", "http://portal.example"},
        BadSetting{"portalOrigin", "https://portal.example/"},
        BadSetting{"portalOrigin", "https://portal.example/VelkaV2"},
        BadSetting{"portalOrigin", "https://portal.example:0"},
        BadSetting{"portalOrigin", "https://portal.example:99999"},
        BadSetting{"portalOrigin", "https://"},
        BadSetting{"portalOrigin", "https://user@portal.example"},
        BadSetting{"portalOrigin", "https://portal .example"}, BadSetting{"businessNo", nullptr},
        BadSetting{"businessNo", "1234567"}, BadSetting{"businessNo", "1234567X"},
        BadSetting{"businessNo", 12345678}, BadSetting{"hashKey1", nullptr},
        BadSetting{"hashKey1", "0123456789ABCDEF0123456789ABCDEF"},
        BadSetting{"hashKey2", "FEDCBA9876543210FEDCBA9876543210FG"},
        BadSetting{"hashKey2", "GEDCBA9876543210FEDCBA9876543210F"},
        BadSetting{"updateTrustAnchor", nullptr}, BadSetting{"updateTrustAnchor", "absent.pem"},
        BadSetting{"updateTrustAnchor", "../update-ca.pem"}, BadSetting{"updateTrustAnchor", ""},
        BadSetting{"portalTrustAnchor", "absent.pem"},
        BadSetting{"portalTrustAnchor", "/etc/passwd"}, BadSetting{"publishToSharedNssDb", "false"},
        BadSetting{"portalOriginx", "https://portal.example"}));

TEST(ExecutableFolderTest, IsTheFolderOfTheRunningProgram) {
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    // The check relies on the test program being named core_tests.
    EXPECT_TRUE(std::filesystem::exists(folder + "/core_tests"));
}

}  // namespace
}  // namespace velka
