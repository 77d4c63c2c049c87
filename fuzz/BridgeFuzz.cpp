// The bridge end to end: a page message through the routing, all 21 handlers and the reply,
// over the user's stores in a temporary home (one certificate with its key, and a certificate
// file) with the test fakes for the browser and the window.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CertFactory.h"
#include "Fakes.h"
#include "FuzzSupport.h"
#include "MethodsFixture.h"
#include "StoreFixture.h"
#include "bridge/WebMessageBridge.h"
#include "certificates/StoreImport.h"
#include "certstore/UserCertificateStores.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace {

// Every dialog is cancelled; nothing is shown.
class CancellingUserInterface : public velka::UserInterface {
  public:
    void ShowErrorAndQuit(const std::wstring&) override {}
    void ShowMessageBox(const std::wstring&) override {}
    std::optional<std::string> RunLocationDialog(const velka::LocationDialogSetup&) override {
        return std::nullopt;
    }
    void CloseMainWindow() override {}
    void QuitApplication() override {}
    void DebugOutput(const std::wstring&) override {}
};

struct Client {
    Client() {
        // Relative paths from the page land in the home folder too.
        if (::chdir(home.path().c_str()) != 0) {
            std::abort();
        }
        velka::Logger::Init(velka::Utf8ToWide(home / ".velkapc/velkapc.log"));
        const velka::test::TestChain chain = velka::test::MakeChain("王小明", "0A1B");
        velka::test::Pkcs12Spec params;
        params.password = velka::fuzz::kSeedPassword;
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        const std::string pfx = velka::test::MakePkcs12(params);
        velka::test::WriteFileBytes(home / "seed.pfx", pfx);
        velka::RequestStatus status;
        velka::ImportPkcs12ToStores(status, stores,
                                    std::vector<unsigned char>(pfx.begin(), pfx.end()),
                                    velka::Utf8ToWide(velka::fuzz::kSeedPassword));
    }

    const velka::test::TempHome& home = velka::fuzz::Home();
    velka::UserCertificateStores stores{home / ".velkapc/certstore"};
    velka::StoreContext context{stores, [] { return velka::test::kStoreNow; }};
    velka::DeploymentSettings settings = velka::test::TestSettings();
    CancellingUserInterface ui;
    velka::BridgeServices services{ui, settings, context};
    velka::WebMessageBridge bridge{services, velka::test::kPortalOrigin};
    velka::test::FakeBrowserView view;
};

// A request may name files anywhere; the fuzzer's may only name the home folder's: its path
// members are names without separators (relative names land in the home folder, the current
// folder) or start with "[@user]/", and never climb with "..".
bool StaysInHome(const nlohmann::json& request) {
    if (!request.is_object()) {
        return true;
    }
    for (const char* key : {"userPath", "userPfxPath", "memberNo", "pcDefaultPfxName"}) {
        const auto found = request.find(key);
        if (found == request.end() || !found->is_string()) {
            continue;
        }
        const std::string& path = found->get_ref<const std::string&>();
        if (path.find('\\') != std::string::npos || path.find("..") != std::string::npos ||
            (path.find('/') != std::string::npos && !path.starts_with("[@user]/"))) {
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
    if (!parsed.is_discarded() && !StaysInHome(parsed)) {
        return 0;
    }
    client.bridge.HandleWebMessage(client.view,
                                   velka::test::PageString(text, velka::test::kPortalOrigin));
    client.view.posted.clear();
    client.view.navigations.clear();
    client.view.scripts.clear();
    return 0;
}
