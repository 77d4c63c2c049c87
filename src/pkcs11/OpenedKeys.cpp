/*
 * Caches opened private keys by name under one mutex, each with the store generation it came from
 * and its last use. Find checks and refreshes an entry, Keep stores one and starts a sweeping
 * thread, and the destructor stops and joins that thread.
 */
#include "pkcs11/OpenedKeys.h"

namespace velka::pkcs11 {

OpenedKeys::~OpenedKeys() {
    {
        const std::lock_guard lock(mutex_);
        // Setting stopping_ under the lock and then notifying ends the sweep loop and turns away
        // any later Keep.
        stopping_ = true;
        keys_.clear();
    }
    changed_.notify_all();
    if (idleWatch_.joinable()) {
        idleWatch_.join();
    }
}

EvpPkeyPtr OpenedKeys::Find(const std::string& keyName, uint64_t generation,
                            bool& keyringCheckDue) {
    const std::lock_guard lock(mutex_);
    keyringCheckDue = false;
    const auto found = keys_.find(keyName);
    if (found == keys_.end()) {
        return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    // A stale or idle entry is dropped on the spot rather than left for the sweep.
    if (found->second.generation != generation || now - found->second.lastUse > kIdleLimit) {
        keys_.erase(found);
        return nullptr;
    }
    found->second.lastUse = now;
    // With the one-second interval, a key last confirmed 1.5 seconds ago asks for a keyring check.
    keyringCheckDue = now - confirmedAt_ >= kKeyringCheckInterval;
    EVP_PKEY_up_ref(found->second.key.get());
    return EvpPkeyPtr(found->second.key.get());
}

void OpenedKeys::Keep(const std::string& keyName, uint64_t generation, EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
        return;
    }
    EvpPkeyPtr reference(key);
    const std::lock_guard lock(mutex_);
    // When stopping, the extra reference is released on return.
    if (stopping_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    keys_[keyName] = Kept{std::move(reference), generation, now};
    // The key was just opened with the keyring's answer.
    confirmedAt_ = now;
    if (!idleWatch_.joinable()) {
        idleWatch_ = std::thread([this] { ForgetIdle(); });
    }
}

void OpenedKeys::Confirmed() {
    const std::lock_guard lock(mutex_);
    confirmedAt_ = std::chrono::steady_clock::now();
}

void OpenedKeys::ForgetAll() {
    const std::lock_guard lock(mutex_);
    keys_.clear();
}

void OpenedKeys::ForgetIdle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The sweep wakes every kIdleLimit / 5, one minute, so an idle key lasts at most about six
        // minutes.
        changed_.wait_for(lock, kIdleLimit / 5);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(keys_,
                      [&](const auto& kept) { return now - kept.second.lastUse > kIdleLimit; });
    }
}

}  // namespace velka::pkcs11
