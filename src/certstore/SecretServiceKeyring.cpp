#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "certstore/SecretKeyring.h"

namespace velka {

namespace {

// Long enough for a keyring that D-Bus has to start first, short enough that the page's request
// still answers. An unlock prompt is not bounded by it.
constexpr std::chrono::seconds kAnswerLimit{5};

constexpr const char* kFolderAttribute = "folder";
constexpr const char* kLabel = "velkapc certificate store key";

// Only our own items: the schema name is part of every search, so another program's item with a
// "folder" attribute never answers for the store.
const SecretSchema* StoreKeySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.velkapc.CertificateStoreKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// One request at a time in the process. gnome-keyring-daemon aborted when a new request
// followed at once on a cancelled unlock prompt; prompts are no longer cancelled, and never
// overlap.
std::mutex& RequestMutex() {
    static std::mutex mutex;
    return mutex;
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

// Cancels the call running on this thread when it has not answered within the limit (a bus or
// a service that never replies). Never used around a call that may show a prompt.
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

struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectDeleter>;

struct ObjectListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListDeleter>;

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Whether a call failed; the error is dropped.
bool Failed(GError* error) {
    if (error == nullptr) {
        return false;
    }
    g_error_free(error);
    return true;
}

Attributes FolderAttributes(const std::string& storeFolder) {
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup(kFolderAttribute),
                        g_strdup(storeFolder.c_str()));
    return attributes;
}

ServicePtr ConnectedService() {
    const AnswerDeadline deadline;
    GError* error = nullptr;
    ServicePtr service(
        secret_service_get_sync(SECRET_SERVICE_NONE, deadline.Cancellable(), &error));
    return Failed(error) ? nullptr : std::move(service);
}

// The store's items, locked ones included (no prompt); nullopt when the service did not answer.
std::optional<ObjectList> SearchItems(SecretService* service, const std::string& storeFolder) {
    const AnswerDeadline deadline;
    GError* error = nullptr;
    ObjectList items(secret_service_search_sync(service, StoreKeySchema(),
                                                FolderAttributes(storeFolder).get(),
                                                SECRET_SEARCH_ALL, deadline.Cancellable(), &error));
    if (Failed(error)) {
        return std::nullopt;
    }
    return items;
}

// Asks the service to unlock the object, showing its prompt, and waits for the user's answer
// however long it takes: cancelling an open prompt is what brought gnome-keyring down.
bool Unlock(SecretService* service, gpointer object) {
    const ObjectList objects(g_list_append(nullptr, g_object_ref(object)));
    GList* unlocked = nullptr;
    GError* error = nullptr;
    const gint count =
        secret_service_unlock_sync(service, objects.get(), nullptr, &unlocked, &error);
    const ObjectList unlockedOwner(unlocked);
    return !Failed(error) && count > 0;
}

bool LoadSecret(SecretItem* item, std::string& secret) {
    const AnswerDeadline deadline;
    GError* error = nullptr;
    const gboolean loaded = secret_item_load_secret_sync(item, deadline.Cancellable(), &error);
    if (Failed(error) || !loaded) {
        return false;
    }
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        return false;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    secret.assign(bytes, length);
    return true;
}

// One request to the keyring, from the search for the store folder's items on. It holds the
// lock that lets one request run at a time, so that no request disturbs an open unlock prompt.
struct KeyringRequest {
    std::unique_lock<std::mutex> oneRequest{RequestMutex()};
    ServicePtr service = ConnectedService();
    ObjectList items;  // the store folder's items; empty when there are none
};

// Nothing when no keyring answers: no session bus, no service, or a search that failed.
std::unique_ptr<KeyringRequest> StartRequest(const std::string& storeFolder) {
    if (!SessionBusExists()) {
        return nullptr;
    }
    auto request = std::make_unique<KeyringRequest>();
    std::optional<ObjectList> items =
        request->service ? SearchItems(request->service.get(), storeFolder) : std::nullopt;
    if (!items) {
        return nullptr;
    }
    request->items = std::move(*items);
    return request;
}

class LibsecretKeyring final : public SecretKeyring {
  public:
    Answer Lookup(const std::string& storeFolder, std::string& secret) override {
        const std::unique_ptr<KeyringRequest> request = StartRequest(storeFolder);
        if (!request) {
            return Answer::Unavailable;
        }
        SecretService* service = request->service.get();
        const ObjectList& items = request->items;
        if (!items) {
            return Answer::NotFound;
        }
        auto* item = static_cast<SecretItem*>(items->data);
        for (GList* each = items.get(); each != nullptr; each = each->next) {
            if (!secret_item_get_locked(static_cast<SecretItem*>(each->data))) {
                item = static_cast<SecretItem*>(each->data);
                break;
            }
        }
        // From here on an item exists: whatever fails, the key is not absent.
        if (secret_item_get_locked(item) && !Unlock(service, item)) {
            return Answer::Declined;
        }
        return LoadSecret(item, secret) ? Answer::Found : Answer::Declined;
    }

    ItemState State(const std::string& storeFolder) override {
        const std::unique_ptr<KeyringRequest> request = StartRequest(storeFolder);
        if (!request) {
            return ItemState::Unknown;
        }
        for (GList* each = request->items.get(); each != nullptr; each = each->next) {
            if (!secret_item_get_locked(static_cast<SecretItem*>(each->data))) {
                return ItemState::Unlocked;
            }
        }
        return ItemState::Locked;
    }

    Answer Add(const std::string& storeFolder, const std::string& secret) override {
        const std::unique_ptr<KeyringRequest> request = StartRequest(storeFolder);
        if (!request) {
            return Answer::Unavailable;
        }
        SecretService* service = request->service.get();
        const ObjectList& items = request->items;
        if (items) {
            return Answer::Found;
        }
        CollectionPtr collection;
        {
            const AnswerDeadline deadline;
            GError* error = nullptr;
            collection.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE,
                                                              deadline.Cancellable(), &error));
            if (Failed(error)) {
                return Answer::Unavailable;
            }
        }
        if (collection && secret_collection_get_locked(collection.get())) {
            if (!Unlock(service, collection.get())) {
                return Answer::Declined;
            }
            // A service may hide the items of a locked collection: search again before creating.
            const std::optional<ObjectList> again = SearchItems(service, storeFolder);
            if (!again) {
                return Answer::Unavailable;
            }
            if (*again) {
                return Answer::Found;
            }
        }
        const ValuePtr value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        GError* error = nullptr;
        // Not bounded: a missing default collection is created with a prompt for its password.
        const gboolean stored = secret_service_store_sync(
            service, StoreKeySchema(), FolderAttributes(storeFolder).get(),
            SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr, &error);
        return !Failed(error) && stored ? Answer::Found : Answer::Declined;
    }
};

}  // namespace

std::shared_ptr<SecretKeyring> SecretServiceKeyring() {
    return std::make_shared<LibsecretKeyring>();
}

}  // namespace velka
