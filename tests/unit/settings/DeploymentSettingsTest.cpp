/*
 * Tests loading velkapc.conf from a deployment folder into DeploymentSettings. It covers reading
 * every key, the canonical HTTPS-origin form, optional keys with their defaults, and errors for
 * missing, malformed or invalid settings, which must name the key or file and never show hash key
 * text. The fixture writes both trust anchor files into a temporary home, and each test writes its
 * own conf; a later load reads the rewritten file. SettingsLookupTest covers choosing between an
 * install folder and a system folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "TempHome.h"
#include "TestDeployment.h"
#include "settings/DeploymentSettings.h"
#include "settings/HttpsOrigin.h"

namespace velka {
namespace {

using nlohmann::json;
using test::TempHome;
using test::WriteFileBytes;

json ValidConf() {
    // Trust anchors are given as names relative to the deployment folder; the loaded paths come
    // back joined to that folder.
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
        // The anchors must exist, since a conf naming an absent file is refused.
        WriteFileBytes(home / "update-ca.pem", "update anchor");
        WriteFileBytes(home / "portal-ca.pem", "portal anchor");
    }
    void Write(const json& conf) { WriteFileBytes(home / "velkapc.conf", conf.dump()); }

    // The error text of loading the folder; fails the test when loading succeeds.
    std::string LoadError() {
        try {
            LoadDeploymentSettings(home.path());
        } catch (const DeploymentSettingsError& error) {
            return error.what();
        }
        // ADD_FAILURE lets the test go on; the empty result then also fails the callers' searches
        // for the expected text.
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
    EXPECT_EQ(settings.updateTrustAnchorPath, home / "update-ca.pem");
    EXPECT_EQ(settings.portalTrustAnchorPath, home / "portal-ca.pem");
}

TEST_F(DeploymentSettingsTest, PortalOriginIsKeptInCanonicalForm) {
    json conf = ValidConf();
    conf["portalOrigin"] = "HTTPS://Portal.Example:443";
    Write(conf);
    EXPECT_EQ(LoadDeploymentSettings(home.path()).portalOrigin, "https://portal.example");
}

struct OriginCase {
    const char* label;
    const char* text;
    const char* canonical;  // nullptr: not an https origin
};

class CanonicalOriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(CanonicalOriginTest, GivesTheFormTheBrowserReports) {
    const std::optional<std::string> origin = CanonicalHttpsOrigin(GetParam().text);
    if (GetParam().canonical == nullptr) {
        // The streamed message is evaluated only when the expectation fails, that is when a value
        // is present, so dereferencing here cannot touch an empty optional.
        EXPECT_FALSE(origin.has_value()) << *origin;
    } else {
        // value_or turns a refused origin into a readable mismatch instead of a
        // bad_optional_access.
        EXPECT_EQ(origin.value_or("(refused)"), GetParam().canonical);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalOriginTest,
    testing::Values(
        OriginCase{"AlreadyCanonical", "https://portal.example", "https://portal.example"},
        OriginCase{"UpperCaseHost", "https://Portal.EXAMPLE", "https://portal.example"},
        OriginCase{"UpperCaseScheme", "HTTPS://portal.example", "https://portal.example"},
        OriginCase{"DefaultPortDropped", "https://portal.example:443", "https://portal.example"},
        OriginCase{"OtherPortKept", "https://portal.example:8443", "https://portal.example:8443"},
        OriginCase{"LeadingZerosInPort", "https://portal.example:0443", "https://portal.example"},
        OriginCase{"Ipv4", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        OriginCase{"Idn",
                   "https://b\xc3\xbc"
                   "cher.example",
                   "https://xn--bcher-kva.example"},
        OriginCase{"IdnUpperCase",
                   "https://B\xc3\x9c"
                   "CHER.example:443",
                   "https://xn--bcher-kva.example"},
        OriginCase{"IdnCjk", "https://\xe5\x87\xad\xe8\xad\x89.example",
                   "https://xn--u9q511l.example"},
        OriginCase{"Http", "http://portal.example", nullptr},
        OriginCase{"NoScheme", "portal.example", nullptr},
        OriginCase{"TrailingSlash", "https://portal.example/", nullptr},
        OriginCase{"Path", "https://portal.example/VelkaV2", nullptr},
        OriginCase{"UserInfo", "https://user@portal.example", nullptr},
        OriginCase{"EmptyHost", "https://", nullptr},
        OriginCase{"EmptyPort", "https://portal.example:", nullptr},
        OriginCase{"PortZero", "https://portal.example:0", nullptr},
        OriginCase{"PortTooLarge", "https://portal.example:65536", nullptr},
        OriginCase{"Blank", "https://portal .example", nullptr},
        OriginCase{"Underscore", "https://portal_x.example", nullptr},
        OriginCase{"BadUtf8",
                   "https://b\xff"
                   "cher.example",
                   nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeploymentSettingsTest, PortalTrustAnchorIsOptional) {
    json conf = ValidConf();
    conf.erase("portalTrustAnchor");
    Write(conf);
    // Without the key, the path is empty rather than a path into the folder.
    EXPECT_EQ(LoadDeploymentSettings(home.path()).portalTrustAnchorPath, "");
}

TEST_F(DeploymentSettingsTest, TokenRegistrationIsOnUnlessTurnedOff) {
    json conf = ValidConf();
    Write(conf);
    // With the key absent the flag is true; only an explicit false turns it off.
    EXPECT_TRUE(LoadDeploymentSettings(home.path()).publishToSharedNssDb);
    conf["publishToSharedNssDb"] = false;
    Write(conf);
    EXPECT_FALSE(LoadDeploymentSettings(home.path()).publishToSharedNssDb);
}

TEST_F(DeploymentSettingsTest, ExtraNavigationOriginsAreOptionalAndKeptCanonical) {
    json conf = ValidConf();
    Write(conf);
    // A missing key yields an empty list, and listed origins go through the same canonical form as
    // portalOrigin.
    EXPECT_TRUE(LoadDeploymentSettings(home.path()).extraNavigationOrigins.empty());
    conf["extraNavigationOrigins"] =
        json::array({"HTTPS://Login.Example:443", "https://sso.example:8443"});
    Write(conf);
    EXPECT_EQ(LoadDeploymentSettings(home.path()).extraNavigationOrigins,
              (std::vector<std::string>{"https://login.example", "https://sso.example:8443"}));
}

TEST_F(DeploymentSettingsTest, MissingOrBrokenFileIsNamed) {
    EXPECT_NE(LoadError().find("velkapc.conf"), std::string::npos);
    // Valid JSON that is not an object is refused too, and its error still names the file.
    WriteFileBytes(home / "velkapc.conf", "[1, 2]");
    EXPECT_NE(LoadError().find("velkapc.conf"), std::string::npos);
}

TEST_F(DeploymentSettingsTest, SyntaxErrorDoesNotQuoteTheFile) {
    // The parser's own message would show the text around the fault: here, a hash key. A
    // number beyond a double is the parser's range error, and is the settings error too.
    for (const std::string tail : {"\" \"x\"}", "\", \"businessNo\": 2e500}"}) {
        WriteFileBytes(home / "velkapc.conf",
                       std::string("{\"hashKey1\": \"") + test::kTestHashKey1 + tail);
        const std::string error = LoadError();
        EXPECT_NE(error.find("not valid JSON"), std::string::npos) << tail;
        // Searching for the key's first eight characters catches a quoted fragment as well as the
        // whole key.
        EXPECT_EQ(error.find(std::string(test::kTestHashKey1).substr(0, 8)), std::string::npos);
    }
}

struct BadSetting {
    const char* key;
    json value;  // null removes the key
};

class BadSettingTest : public DeploymentSettingsTest,
                       public testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, ErrorNamesTheKeyAndNoSecret) {
    json conf = ValidConf();
    // A null value means the case removes a required key instead of setting it.
    if (GetParam().value.is_null()) {
        conf.erase(GetParam().key);
    } else {
        conf[GetParam().key] = GetParam().value;
    }
    Write(conf);
    const std::string error = LoadError();
    // The key has to appear in quotes, which a message that only mentions the word in passing
    // would not satisfy.
    EXPECT_NE(error.find(std::string("\"") + GetParam().key + "\""), std::string::npos) << error;
    // Both hash keys are checked in every case, whichever key is the bad one.
    for (const std::string key : {test::kTestHashKey1, test::kTestHashKey2}) {
        EXPECT_EQ(error.find(key.substr(0, 8)), std::string::npos) << error;
    }
}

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
        BadSetting{"extraNavigationOrigins", "https://login.example"},
        BadSetting{"extraNavigationOrigins", json::array({"http://login.example"})},
        BadSetting{"extraNavigationOrigins", json::array({"https://login.example/sso"})},
        BadSetting{"extraNavigationOrigins", json::array({"https://login.example", 443})},
        BadSetting{"extraNavigationOrigins", json::array({"https://login.example", "*"})},
        BadSetting{"portalOriginx", "https://portal.example"}));

// A per-user install folder and a system folder (the package's /etc/velkapc) side by side.
class SettingsLookupTest : public testing::Test {
  protected:
    SettingsLookupTest() {
        // Both folders exist from the start, so Deploy can write into either and a folder alone
        // never decides the lookup.
        std::filesystem::create_directories(installFolder);
        std::filesystem::create_directories(systemFolder);
    }
    // A complete deployment in folder whose business number tells which one was read.
    void Deploy(const std::string& folder, const std::string& businessNo) {
        json conf = ValidConf();
        // Only update-ca.pem is written there, so the optional portal anchor is left out.
        conf.erase("portalTrustAnchor");
        conf["businessNo"] = businessNo;
        WriteFileBytes(folder + "/velkapc.conf", conf.dump());
        WriteFileBytes(folder + "/update-ca.pem", "anchor");
    }
    std::string Find() { return FindDeploymentSettingsFolder(installFolder, systemFolder); }

    TempHome home;
    // Members are initialized in declaration order, so home exists before these paths are built
    // from it.
    std::string installFolder = home / "opt/velkapc";
    std::string systemFolder = home / "etc/velkapc";
};

TEST_F(SettingsLookupTest, BesideTheExecutableComesFirst) {
    Deploy(installFolder, "11111111");
    Deploy(systemFolder, "22222222");
    EXPECT_EQ(Find(), installFolder);
    // The install folder wins even when the system folder is also complete.
    EXPECT_EQ(LoadDeploymentSettings(Find()).businessNo, "11111111");
}

TEST_F(SettingsLookupTest, PackageInstallReadsTheSystemFolderWithItsAnchors) {
    Deploy(systemFolder, "22222222");
    ASSERT_EQ(Find(), systemFolder);
    const DeploymentSettings settings = LoadDeploymentSettings(Find());
    EXPECT_EQ(settings.businessNo, "22222222");
    // The anchor path is resolved against the folder that was chosen, not against the install
    // folder.
    EXPECT_EQ(settings.updateTrustAnchorPath, systemFolder + "/update-ca.pem");
}

TEST_F(SettingsLookupTest, BrokenFileBesideTheExecutableIsNotPassedOver) {
    // A per-user file that cannot be read must be reported, not replaced by other settings.
    Deploy(systemFolder, "22222222");
    // A dangling link makes the conf present but unreadable; the lookup still stops at the install
    // folder and the load throws.
    std::filesystem::create_symlink(home / "absent.conf", installFolder + "/velkapc.conf");
    EXPECT_EQ(Find(), installFolder);
    EXPECT_THROW(LoadDeploymentSettings(Find()), DeploymentSettingsError);
}

TEST_F(SettingsLookupTest, MissingEverywhereNamesBothPlaces) {
    try {
        Find();
        ADD_FAILURE() << "a folder was found";
    } catch (const DeploymentSettingsError& error) {
        const std::string text = error.what();
        // Both full file paths must appear, so the message tells where the file was looked for.
        EXPECT_NE(text.find(installFolder + "/velkapc.conf"), std::string::npos) << text;
        EXPECT_NE(text.find(systemFolder + "/velkapc.conf"), std::string::npos) << text;
    }
}

TEST(ExecutableFolderTest, IsTheFolderOfTheRunningProgram) {
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    // The unit test binary is named core_tests, so it must sit in the folder reported.
    EXPECT_TRUE(std::filesystem::exists(folder + "/core_tests"));
}

}  // namespace
}  // namespace velka
