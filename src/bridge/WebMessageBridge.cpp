#include "bridge/WebMessageBridge.h"

#include "bridge/BridgeLog.h"
#include "bridge/BridgeRequest.h"
#include "bridge/RequestSecrets.h"
#include "settings/HttpsOrigin.h"
#include "support/FatalError.h"
#include "support/Logger.h"
#include "support/TextEncoding.h"

namespace velka {

namespace {

// An outside text (a library's message, an origin) read as Big5, as messages of the standard
// exceptions are. The error path itself must not throw, so a text that is not Big5 keeps its
// ASCII and shows "?" for every other byte.
std::string TextReadAsBig5(const std::string& text) {
    try {
        return Big5ToUtf8(text);
    } catch (const std::exception&) {
        std::string shown;
        for (unsigned char c : text) {
            shown.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return shown;
    }
}

// The JSON parser quotes the text it last read, which may be part of a password: keep only the
// description of the error.
std::string WithoutQuotedInput(const std::exception& e) {
    std::string text = e.what();
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) {
        if (const size_t cut = text.find("; last read:"); cut != std::string::npos) {
            text.resize(cut);
        }
    }
    return text;
}

}  // namespace

WebMessageBridge::WebMessageBridge(BridgeServices& services, std::string portalOrigin,
                                   const std::vector<MethodEntry>& methods)
    : services_(services),
      portalOrigin_(CanonicalHttpsOrigin(portalOrigin).value_or(std::string())),
      methods_(methods) {}

bool WebMessageBridge::HandleWebMessage(BrowserView& sender, const WebMessage& message,
                                        MessageTurn turn) {
    // Both sides canonical: "https://Portal.Example:443" is the page's "https://portal.example".
    const std::optional<std::string> origin = CanonicalHttpsOrigin(message.origin);
    if (portalOrigin_.empty() || origin != portalOrigin_) {
        Logger::Error("拒絕處理非入口網站來源的訊息，來源: " + TextReadAsBig5(message.origin));
        return true;
    }
    if (!message.isString) {
        return true;
    }
    if (message.text.size() > kMaxPageMessageBytes) {
        // No real request comes near this; parsing, logging and matching it would only hold the
        // window and fill the log.
        Logger::Error("拒絕處理過大的訊息，長度: " + std::to_string(message.text.size()) +
                      " 位元組");
        return true;
    }

    RequestStatus status;
    std::string failure;
    try {
        return Route(sender, message.text, status, turn);
    } catch (const TextConversionError& e) {
        // The conversion's own words, shown as a library's failure is.
        failure = "發生標準例外: " + TextReadAsBig5(e.message());
    } catch (const FatalError& e) {
        failure = "發生錯誤: " + e.message();
    } catch (const std::exception& e) {
        failure = "發生標準例外: " + TextReadAsBig5(WithoutQuotedInput(e));
    } catch (...) {
        failure = "發生未預期例外";
    }
    Logger::Error(failure);
    services_.ui.ShowErrorAndQuit(failure);
    return true;
}

const MethodEntry* WebMessageBridge::EntryFor(const nlohmann::json& body) const {
    const auto method = body.is_object() ? body.find("method") : body.end();
    if (method == body.end() || !method->is_string()) {
        return nullptr;
    }
    const auto& name = method->get_ref<const std::string&>();
    for (const auto& entry : methods_) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

bool WebMessageBridge::Route(BrowserView& sender, const std::string& text, RequestStatus& status,
                             MessageTurn turn) {
    const bool inDelivery = turn == MessageTurn::InDelivery;
    // In the delivery a text that is no JSON is left to its own turn, to fail there.
    nlohmann::json body = nlohmann::json::parse(text, nullptr, !inDelivery);
    // The request's passwords are wiped however the handler ends.
    struct WipeOnReturn {
        nlohmann::json& body;
        ~WipeOnReturn() { WipeSecretMembers(body); }
    } const wipe{body};
    const MethodEntry* entry = EntryFor(body);
    if (inDelivery && (entry == nullptr || entry->usesWindow)) {
        return false;
    }
    if (!body.is_object()) {
        throw nlohmann::json::type_error::create(302, "request must be a JSON object", &body);
    }
    const std::string method = body.at("method").get<std::string>();
    Logger::Info("收到請求，處理 method: " + CutForLog(method));

    if (entry != nullptr) {
        BridgeRequest request{sender, body, method, status, services_};
        PostReply(sender, method, entry->handler(request), status);
        return true;
    }
    LogStep(CutForLog(method), " 未支援的 method", LogLevel::Error);
    // The method name only: the rest of the request may hold passwords and identity numbers.
    services_.ui.DebugOutput("Unexpected message from main page:" + CutForLog(method));
    return true;
}

}  // namespace velka
