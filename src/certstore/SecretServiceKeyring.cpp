#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "certstore/SecretKeyring.h"

namespace velka {

namespace {

// Long enough for a keyring that D-Bus has to start first, short enough that the page's request
// still answers.
constexpr std::chrono::seconds kAnswerLimit{5};

constexpr const char* kFolderAttribute = "folder";
constexpr const char* kLabel = "velkapc certificate store key";

const SecretSchema* StoreKeySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.velkapc.CertificateStoreKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Without a session bus GLib would try to launch one (and may wait for an X server); there is
// no keyring to reach then anyway.
bool SessionBusExists() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st = {};
    return runtime != nullptr && *runtime != '\0' &&
           ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels the call running on this thread when it has not answered within the limit (a keyring
// that waits for an unlock prompt nobody can see, a bus that never replies).
class AnswerDeadline {
  public:
    AnswerDeadline() : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, kAnswerLimit, [this] { return finished_; })) {
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~AnswerDeadline() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    AnswerDeadline(const AnswerDeadline&) = delete;
    AnswerDeadline& operator=(const AnswerDeadline&) = delete;

    GCancellable* Cancellable() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

Attributes FolderAttributes(const std::string& storeFolder) {
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup(kFolderAttribute),
                        g_strdup(storeFolder.c_str()));
    return attributes;
}

class LibsecretKeyring final : public SecretKeyring {
  public:
    Answer Lookup(const std::string& storeFolder, std::string& secret) override {
        if (!SessionBusExists()) {
            return Answer::Unavailable;
        }
        const AnswerDeadline deadline;
        GError* error = nullptr;
        gchar* found = secret_password_lookupv_sync(
            StoreKeySchema(), FolderAttributes(storeFolder).get(), deadline.Cancellable(), &error);
        if (error != nullptr) {
            g_error_free(error);
            return Answer::Unavailable;
        }
        if (found == nullptr) {
            return Answer::NotFound;
        }
        secret.assign(found);
        secret_password_free(found);
        return Answer::Found;
    }

    bool Save(const std::string& storeFolder, const std::string& secret) override {
        if (!SessionBusExists()) {
            return false;
        }
        const AnswerDeadline deadline;
        GError* error = nullptr;
        const gboolean saved = secret_password_storev_sync(
            StoreKeySchema(), FolderAttributes(storeFolder).get(), SECRET_COLLECTION_DEFAULT,
            kLabel, secret.c_str(), deadline.Cancellable(), &error);
        if (error != nullptr) {
            g_error_free(error);
            return false;
        }
        return saved == TRUE;
    }
};

}  // namespace

std::shared_ptr<SecretKeyring> SecretServiceKeyring() {
    return std::make_shared<LibsecretKeyring>();
}

}  // namespace velka
