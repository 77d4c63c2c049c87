// The bridge end to end: a page message through the routing, all 21 handlers and the reply,
// over the user's stores in a temporary home (one certificate with its key, and a certificate
// file) with the test fakes for the browser and the window.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "CertFactory.h"
#include "Fakes.h"
#include "FuzzSupport.h"
#include "MethodsFixture.h"
#include "StoreFixture.h"
#include "bridge/WebMessageBridge.h"
#include "certificates/CertificateFileLocations.h"
#include "certificates/StoreImport.h"
#include "certstore/UserCertificateStores.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace {

// Every dialog is cancelled and every question answered No; nothing is shown.
class CancellingUserInterface : public velka::UserInterface {
  public:
    void ShowErrorAndQuit(const std::string&) override {}
    void ShowMessageBox(const std::string&) override {}
    bool AskYesNo(const std::string&) override { return false; }
    std::optional<std::string> RunLocationDialog(const velka::LocationDialogSetup&) override {
        return std::nullopt;
    }
    void CloseMainWindow() override {}
    void QuitApplication() override {}
    void DebugOutput(const std::string&) override {}
};

// The run's private folder holds the home folder one level down, so that names which climb
// out of the home folder stay in the fuzzer's reach and still land in the private folder.
struct Client {
    Client() {
        if ((::mkdir(userHome.c_str(), 0700) != 0 && errno != EEXIST) ||
            ::setenv("HOME", userHome.c_str(), 1) != 0 ||
            ::chdir(userHome.c_str()) != 0) {  // relative paths from the page land there too
            std::abort();
        }
        velka::Logger::Init(userHome + "/.velkapc/velkapc.log");
        const velka::test::TestChain chain = velka::test::MakeChain("王小明", "0A1B");
        velka::test::Pkcs12Spec params;
        params.password = velka::fuzz::kSeedPassword;
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        const std::string pfx = velka::test::MakePkcs12(params);
        velka::test::WriteFileBytes(userHome + "/seed.pfx", pfx);
        static_cast<void>(
            velka::ImportPkcs12ToStores(stores, std::vector<unsigned char>(pfx.begin(), pfx.end()),
                                        velka::fuzz::kSeedPassword));
    }

    const std::string root = velka::fuzz::Home().path();
    const std::string userHome = root + "/user";
    velka::UserCertificateStores stores{userHome + "/.velkapc/certstore"};
    velka::StoreContext context{stores, [] { return velka::test::kStoreNow; }};
    velka::DeploymentSettings settings = velka::test::TestSettings();
    CancellingUserInterface ui;
    velka::BridgeServices services{ui, settings, context};
    velka::WebMessageBridge bridge{services, velka::test::kPortalOrigin};
    velka::test::FakeBrowserView view;
};

// Whether the file a path names, as the system would take it (cut at a NUL, relative to the
// home folder, which is the current folder), lies in the private folder. Nothing there is a
// link, so the path's own text decides.
bool InPrivateFolder(const Client& client, const std::string& path) {
    const std::string cut = path.substr(0, path.find('\0'));
    const std::filesystem::path named = cut.starts_with('/')
                                            ? std::filesystem::path(cut)
                                            : std::filesystem::path(client.userHome) / cut;
    const std::string normal = named.lexically_normal().string();
    return normal == client.root || normal.starts_with(client.root + "/");
}

// A page may name files anywhere; the fuzzer's requests may only name the private folder. Every
// path a handler may touch is checked: the folder and the saved file under each name it may
// take, and the paths used as sent.
bool StaysInPrivateFolder(const Client& client, const nlohmann::json& request) {
    if (!request.is_object()) {
        return true;
    }
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = request.find(key);
        return found != request.end() && found->is_string()
                   ? std::optional(found->get<std::string>())
                   : std::nullopt;
    };
    std::vector<std::string> paths;
    if (const auto folder = text("userPath")) {
        const std::string expanded = velka::ExpandUserPath(*folder);
        paths.push_back(expanded);
        for (const char* key : {"pcDefaultPfxName", "memberNo"}) {
            if (const auto name = text(key)) {
                paths.push_back(expanded + *name + ".pfx");
            }
        }
    }
    if (const auto path = text("userPfxPath")) {
        paths.push_back(*path);
    }
    for (const std::string& path : paths) {
        if (!InPrivateFolder(client, path)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Client client;
    const std::string text = velka::fuzz::Text(data, size);
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && !StaysInPrivateFolder(client, parsed)) {
        return 0;
    }
    // As the window hands it over: inside the delivery first, then on a turn of its own.
    const velka::WebMessage message = velka::test::PageString(text, velka::test::kPortalOrigin);
    if (!client.bridge.HandleWebMessage(client.view, message, velka::MessageTurn::InDelivery)) {
        client.bridge.HandleWebMessage(client.view, message, velka::MessageTurn::OwnTurn);
    }
    client.view.posted.clear();
    client.view.navigations.clear();
    client.view.scripts.clear();
    return 0;
}
