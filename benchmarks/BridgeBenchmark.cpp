// One GetVersion request through the frame, as the window hands it over: origin check, parse,
// routing, the two log lines, the reply built, serialised and posted. Beside it, the floor of
// parsing the request and serialising the reply alone, and the two log lines alone. This is the
// client's own share of a round trip from the page; the browser's share is timed by scripts/bench.
//
//   build/release/benchmarks/bridge_benchmark

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "Fakes.h"
#include "MethodsFixture.h"
#include "TempHome.h"
#include "bridge/WebMessageBridge.h"
#include "certstore/UserCertificateStores.h"
#include "support/Logger.h"
#include "update/LocalVersion.h"

namespace velka {
namespace {

// A FakeBrowserView keeps every reply; this one keeps only the last.
class LastReplyView : public BrowserView {
  public:
    void PostWebMessageAsJson(const std::string& json) override { last = json; }
    bool Navigate(const std::string&) override { return true; }
    void ExecuteScript(const std::string&) override {}
    std::string last;
};

constexpr const char* kRequest = R"({"method":"GetVersion"})";

void BM_GetVersionThroughTheFrame(benchmark::State& state) {
    test::TempHome home;
    Logger::Init(home / ".velkapc/velkapc.log");
    SetLocalVersionText("1.0.2.20251105");
    test::ScriptedUserInterface ui;
    DeploymentSettings settings = test::TestSettings();
    UserCertificateStores stores{home / ".velkapc/certstore"};
    BridgeServices services{ui, settings, StoreContext{stores}};
    WebMessageBridge bridge{services, test::kPortalOrigin};
    LastReplyView view;
    const WebMessage message = test::PageString(kRequest, test::kPortalOrigin);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.HandleWebMessage(view, message, MessageTurn::InDelivery));
    }
    Logger::Reset();
}
BENCHMARK(BM_GetVersionThroughTheFrame);

void BM_FloorParseAndReply(benchmark::State& state) {
    const std::string text = kRequest;
    for (auto _ : state) {
        const nlohmann::json body = nlohmann::json::parse(text);
        nlohmann::json reply{{"method", body.at("method")}, {"version", "1.0.2.20251105"}};
        benchmark::DoNotOptimize(reply.dump());
    }
}
BENCHMARK(BM_FloorParseAndReply);

void BM_TwoLogLines(benchmark::State& state) {
    test::TempHome home;
    Logger::Init(home / ".velkapc/velkapc.log");
    for (auto _ : state) {
        Logger::Info("收到請求，處理 method: GetVersion");
        Logger::Info(R"(GetVersion reply: {"method":"GetVersion","version":"1.0.2.20251105"})");
    }
    Logger::Reset();
}
BENCHMARK(BM_TwoLogLines);

}  // namespace
}  // namespace velka

BENCHMARK_MAIN();
