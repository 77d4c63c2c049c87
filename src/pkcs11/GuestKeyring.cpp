#include "pkcs11/GuestKeyring.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velka::pkcs11 {

namespace {

// The process that first reached the keyring from here; a forked child is another.
std::atomic<pid_t> keyringProcess{0};

bool ForkedSinceKeyringUse() {
    const pid_t user = keyringProcess.load();
    return user != 0 && user != ::getpid();
}

// An answer that came after its callers gave up is kept this long for the next lookup.
constexpr std::chrono::seconds kLateAnswerKept{30};

// One request to the keyring and, once done, its answer.
struct Request {
    enum class Kind { Lookup, State } kind;
    std::string folder;
    bool done = false;
    int waiting = 0;
    SecretKeyring::Answer answer = SecretKeyring::Answer::Unavailable;
    SecretKeyring::ItemState state = SecretKeyring::ItemState::Unknown;
    std::string secret;
    std::chrono::steady_clock::time_point doneAt;

    Request(Kind k, std::string f) : kind(k), folder(std::move(f)) {}
    ~Request() { OPENSSL_cleanse(secret.data(), secret.size()); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

}  // namespace

struct GuestKeyring::Shared {
    std::shared_ptr<SecretKeyring> keyring;
    std::mutex mutex;
    std::condition_variable answered;
    std::shared_ptr<Request> running;    // the one request under way
    std::shared_ptr<Request> unclaimed;  // a lookup answered after its callers gave up
};

namespace {

void StartRequest(const std::shared_ptr<GuestKeyring::Shared>& shared,
                  std::shared_ptr<Request> request) {
    pid_t none = 0;
    keyringProcess.compare_exchange_strong(none, ::getpid());
    // The request's thread needs the lock the caller holds to finish: it is marked as running
    // only once the thread exists, so that a thread that could not start leaves nothing behind.
    std::thread([shared, request] {
        std::string secret;
        SecretKeyring::Answer answer = SecretKeyring::Answer::Unavailable;
        SecretKeyring::ItemState state = SecretKeyring::ItemState::Unknown;
        try {
            if (request->kind == Request::Kind::Lookup) {
                answer = shared->keyring->Lookup(request->folder, secret);
            } else {
                state = shared->keyring->State(request->folder);
            }
        } catch (...) {
        }
        const std::lock_guard lock(shared->mutex);
        request->answer = answer;
        request->state = state;
        request->secret.swap(secret);
        OPENSSL_cleanse(secret.data(), secret.size());
        request->done = true;
        request->doneAt = std::chrono::steady_clock::now();
        shared->running.reset();
        if (request->waiting == 0 && request->kind == Request::Kind::Lookup &&
            request->answer == SecretKeyring::Answer::Found) {
            shared->unclaimed = request;
        }
        shared->answered.notify_all();
    }).detach();
    shared->running = std::move(request);
}

// The answered request of that kind for the folder, or null when none answered in time.
std::shared_ptr<Request> Ask(const std::shared_ptr<GuestKeyring::Shared>& shared,
                             Request::Kind kind, const std::string& folder,
                             std::chrono::milliseconds waitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    std::unique_lock lock(shared->mutex);
    if (kind == Request::Kind::Lookup && shared->unclaimed) {
        std::shared_ptr<Request> late = std::move(shared->unclaimed);
        if (late->folder == folder &&
            std::chrono::steady_clock::now() - late->doneAt < kLateAnswerKept) {
            return late;
        }
    }
    for (;;) {
        if (!shared->running) {
            StartRequest(shared, std::make_shared<Request>(kind, folder));
        }
        const std::shared_ptr<Request> request = shared->running;
        ++request->waiting;
        const bool done =
            shared->answered.wait_until(lock, deadline, [&] { return request->done; });
        --request->waiting;
        if (!done) {
            return nullptr;
        }
        if (request->kind == kind && request->folder == folder) {
            return request;
        }
        // Another request was under way: ours comes next, within what is left of the wait.
    }
}

}  // namespace

GuestKeyring::GuestKeyring(std::shared_ptr<SecretKeyring> keyring,
                           std::chrono::milliseconds waitLimit)
    : shared_(std::make_shared<Shared>()), waitLimit_(waitLimit) {
    shared_->keyring = std::move(keyring);
}

SecretKeyring::Answer GuestKeyring::Lookup(const std::string& storeFolder, std::string& secret) {
    if (ForkedSinceKeyringUse()) {
        return Answer::Unavailable;
    }
    const std::shared_ptr<Request> request =
        Ask(shared_, Request::Kind::Lookup, storeFolder, waitLimit_);
    if (!request) {
        return Answer::Declined;
    }
    const std::lock_guard lock(shared_->mutex);
    if (request->answer == Answer::Found) {
        secret = request->secret;
    }
    return request->answer;
}

SecretKeyring::Answer GuestKeyring::Add(const std::string&, const std::string&) {
    return Answer::Declined;
}

SecretKeyring::ItemState GuestKeyring::State(const std::string& storeFolder) {
    if (ForkedSinceKeyringUse()) {
        return ItemState::Unknown;
    }
    const std::shared_ptr<Request> request =
        Ask(shared_, Request::Kind::State, storeFolder, waitLimit_);
    return request ? request->state : ItemState::Unknown;
}

}  // namespace velka::pkcs11
