/*
 * Supplies the page-method fixture's settings and helpers. Send replays a portal request through
 * the bridge the way the window hands it over, Log reads the log file under the fixture's home,
 * which the constructor opens, and WritePfx writes a generated certificate file.
 */
#include "MethodsFixture.h"

#include "TestDeployment.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka::test {

DeploymentSettings TestSettings() {
    DeploymentSettings settings;
    settings.portalOrigin = kPortalOrigin;
    settings.businessNo = kTestBusinessNo;
    settings.hashKey1 = SecretText(kTestHashKey1);
    settings.hashKey2 = SecretText(kTestHashKey2);
    return settings;
}

MethodsFixture::MethodsFixture() {
    Logger::Init(home / ".velkapc/velkapc.log");
}

nlohmann::json MethodsFixture::Send(const nlohmann::json& request) {
    // Counting the posts made before the request tells this reply apart from earlier ones. If
    // nothing new was posted, Send returns null.
    const size_t before = view.posted.size();
    // As the window hands a message over: first inside the browser's delivery, where no window
    // may be used, then, if left, on a turn of its own.
    const WebMessage message = PageString(request.dump(), kPortalOrigin);
    ui.inDelivery = true;
    const bool served = bridge.HandleWebMessage(view, message, MessageTurn::InDelivery);
    ui.inDelivery = false;
    // The own-turn pass runs only when the in-delivery pass returned false. inDelivery is already
    // cleared by then, so windows may be used in that pass.
    if (!served) {
        bridge.HandleWebMessage(view, message, MessageTurn::OwnTurn);
    }
    if (view.posted.size() == before) {
        return nullptr;
    }
    // Extra posts fail this check, but the last post is still the one parsed.
    EXPECT_EQ(view.posted.size(), before + 1) << "one request, one reply";
    return nlohmann::json::parse(view.posted.back());
}

std::string MethodsFixture::Log() const {
    return ReadFileBytes(home / ".velkapc/velkapc.log");
}

std::string MethodsFixture::WritePfx(const std::string& path, const std::string& password,
                                     const std::string& cn, const std::string& serialHex) {
    // The chain's user is the entity, and the intermediate and then the root go in as extra
    // certificates.
    const TestChain chain = MakeChain(cn, serialHex);
    Pkcs12Spec params;
    params.password = password;
    params.entity = &chain.user;
    params.chain = {&chain.intermediate, &chain.root};
    const std::string der = MakePkcs12(params);
    WriteFileBytes(path, der);
    return der;
}

}  // namespace velka::test
