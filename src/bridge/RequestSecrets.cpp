/*
 * Wipes each password member of a request body in place when it is a string; absent or non-string
 * members are left.
 */
#include "bridge/RequestSecrets.h"

#include "support/WipeOnExit.h"

namespace velka {

void WipeSecretMembers(nlohmann::json& body) noexcept {
    if (!body.is_object()) {
        return;
    }
    for (const char* name : kSecretMembers) {
        const auto found = body.find(name);
        if (found != body.end() && found->is_string()) {
            WipeSecret(found->get_ref<std::string&>());
        }
    }
}

}  // namespace velka
