/*
 * Holds the process-wide lifecycle record, guards its lock across fork, and looks up the live
 * module and its sessions under their locks. Current treats a module recorded under another
 * process id as absent.
 */
#include "pkcs11/ModuleState.h"

#include <pthread.h>

namespace velka::pkcs11 {

Lifecycle& Life() {
    static Lifecycle life;
    return life;
}

void RegisterForkHandlers() {
    static std::once_flag once;
    // The lock is taken before fork and released in both parent and child, so the child never
    // inherits it held.
    std::call_once(once, [] {
        ::pthread_atfork([] { Life().mutex.lock(); }, [] { Life().mutex.unlock(); },
                         [] { Life().mutex.unlock(); });
    });
}

std::shared_ptr<Module> Current() {
    Lifecycle& life = Life();
    const std::lock_guard lock(life.mutex);
    if (!life.module || life.pid != ::getpid()) {
        return nullptr;
    }
    return life.module;
}

std::shared_ptr<Session> FindSession(Module& module, CK_SESSION_HANDLE handle) {
    const std::lock_guard lock(module.mutex);
    const auto found = module.sessions.find(handle);
    return found == module.sessions.end() ? nullptr : found->second;
}

}  // namespace velka::pkcs11
