#include <packagekit-glib2/packagekit.h>

#include <memory>

#include "update/PackageUpdate.h"

namespace velka {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GPtrArrayUnref {
    void operator()(GPtrArray* array) const { g_ptr_array_unref(array); }
};
using GPtrArrayPtr = std::unique_ptr<GPtrArray, GPtrArrayUnref>;

// How often a cancel asked for by the user is looked for while PackageKit works.
constexpr guint kCancelCheckMilliseconds = 200;

// The step a PackageKit status shows, within a transaction whose own step is base.
PackageStep StepOf(PkStatusEnum status, PackageStep base) {
    switch (status) {
        case PK_STATUS_ENUM_WAITING_FOR_AUTH:
            return PackageStep::Authorizing;
        case PK_STATUS_ENUM_WAITING_FOR_LOCK:
            return PackageStep::WaitingForOthers;
        case PK_STATUS_ENUM_DOWNLOAD:
            return base == PackageStep::Refreshing ? base : PackageStep::Downloading;
        case PK_STATUS_ENUM_INSTALL:
        case PK_STATUS_ENUM_UPDATE:
        case PK_STATUS_ENUM_REMOVE:
        case PK_STATUS_ENUM_OBSOLETE:
        case PK_STATUS_ENUM_CLEANUP:
        case PK_STATUS_ENUM_COMMIT:
            return base == PackageStep::Refreshing ? base : PackageStep::Installing;
        default:
            return base;
    }
}

std::string Text(const gchar* text) {
    return text != nullptr ? text : "";
}

// How one call of PackageKit ended: its results, or null and an error.
struct CallEnd {
    GObjectPtr<PkResults> results;
    GErrorPtr error;

    bool Succeeded() const {
        return error == nullptr && results != nullptr &&
               pk_results_get_exit_code(results.get()) == PK_EXIT_ENUM_SUCCESS;
    }

    // How a call that did not succeed ended.
    PackageUpdateResult Failure() const {
        if (error == nullptr) {
            const PkExitEnum exit =
                results != nullptr ? pk_results_get_exit_code(results.get()) : PK_EXIT_ENUM_UNKNOWN;
            if (exit == PK_EXIT_ENUM_CANCELLED) {
                return {PackageUpdateEnd::Cancelled, {}, {}};
            }
            return {PackageUpdateEnd::Failed, {}, Text(pk_exit_enum_to_string(exit))};
        }
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return {PackageUpdateEnd::Cancelled, {}, {}};
        }
        if (error->domain == PK_CLIENT_ERROR) {
            // The daemon's own error codes arrive offset past the client's.
            const int code = error->code;
            if (code == PK_CLIENT_ERROR_FAILED_AUTH ||
                code == PK_CLIENT_ERROR_DECLINED_INTERACTION ||
                code == 0xFF + PK_ERROR_ENUM_NOT_AUTHORIZED) {
                return {PackageUpdateEnd::NotAuthorized, {}, Text(error->message)};
            }
            if (code == 0xFF + PK_ERROR_ENUM_TRANSACTION_CANCELLED) {
                return {PackageUpdateEnd::Cancelled, {}, {}};
            }
        }
        return {PackageUpdateEnd::Failed, {}, Text(error->message)};
    }
};

// PackageKit's calls, each run to its end in a main context of this thread's own: the calls
// neither need nor disturb the window's event loop, and a worker thread can make them.
class PackageKitCalls {
  public:
    explicit PackageKitCalls(PackageUpdateProgress& progress)
        : progress_(progress),
          context_(g_main_context_new()),
          cancellable_(g_cancellable_new()),
          cancelCheck_(g_timeout_source_new(kCancelCheckMilliseconds)) {
        g_main_context_push_thread_default(context_);
        client_.reset(pk_client_new());
        // The administrator's password is asked for through polkit, as the software centre
        // asks for it; the update is what the user waits for, not background work.
        pk_client_set_interactive(client_.get(), TRUE);
        pk_client_set_background(client_.get(), FALSE);
        g_source_set_callback(cancelCheck_, &PackageKitCalls::CheckCancel, this, nullptr);
        g_source_attach(cancelCheck_, context_);
    }

    ~PackageKitCalls() {
        g_source_destroy(cancelCheck_);
        g_source_unref(cancelCheck_);
        client_.reset();
        // What PackageKit's calls left queued here is dispatched before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }

    PackageKitCalls(const PackageKitCalls&) = delete;
    PackageKitCalls& operator=(const PackageKitCalls&) = delete;

    // The step the next call shows (its statuses may show others meanwhile).
    void Begin(PackageStep step) {
        base_ = step;
        step_ = step;
        percent_ = -1;
        progress_.Progressed(step_, percent_);
    }

    // Makes one call, start(client, args..., then the cancellable, the progress callback and the
    // end's callback with their data, as every asynchronous call of PkClient takes them), and
    // waits for its end.
    template <typename Start, typename... Args>
    CallEnd Run(Start start, Args... args) {
        Call call;
        start(client_.get(), args..., cancellable_, &PackageKitCalls::Progressed, this,
              &PackageKitCalls::Finished, &call);
        while (!call.done) {
            g_main_context_iteration(context_, TRUE);
        }
        return {GObjectPtr<PkResults>(call.results), GErrorPtr(call.error)};
    }

  private:
    struct Call {
        bool done = false;
        PkResults* results = nullptr;
        GError* error = nullptr;
    };

    static void Finished(GObject* source, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<Call*>(data);
        call->results = pk_client_generic_finish(PK_CLIENT(source), result, &call->error);
        call->done = true;
    }

    static void Progressed(PkProgress* progress, PkProgressType type, gpointer data) {
        auto* self = static_cast<PackageKitCalls*>(data);
        if (type == PK_PROGRESS_TYPE_STATUS) {
            self->step_ = StepOf(pk_progress_get_status(progress), self->base_);
        } else if (type == PK_PROGRESS_TYPE_PERCENTAGE) {
            const gint percent = pk_progress_get_percentage(progress);
            self->percent_ = percent >= 0 && percent <= 100 ? percent : -1;  // 101: unknown
        } else {
            return;
        }
        self->progress_.Progressed(self->step_, self->percent_);
    }

    static gboolean CheckCancel(gpointer data) {
        auto* self = static_cast<PackageKitCalls*>(data);
        if (self->progress_.CancelRequested()) {
            // PackageKit cancels the transaction, if it still can, and the call ends.
            g_cancellable_cancel(self->cancellable_);
        }
        return G_SOURCE_CONTINUE;
    }

    PackageUpdateProgress& progress_;
    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* cancelCheck_;
    GObjectPtr<PkClient> client_;
    PackageStep base_ = PackageStep::Starting;
    PackageStep step_ = PackageStep::Starting;
    int percent_ = -1;
};

std::optional<InstalledPackage> FirstPackage(PkResults* results, const std::string& name = {}) {
    const GPtrArrayPtr packages(pk_results_get_package_array(results));
    for (guint i = 0; packages != nullptr && i < packages->len; ++i) {
        auto* package = static_cast<PkPackage*>(g_ptr_array_index(packages.get(), i));
        if (!name.empty() && (Text(pk_package_get_name(package)) != name ||
                              pk_package_get_info(package) == PK_INFO_ENUM_BLOCKED)) {
            continue;
        }
        return InstalledPackage{Text(pk_package_get_id(package)),
                                Text(pk_package_get_name(package)),
                                Text(pk_package_get_version(package))};
    }
    return std::nullopt;
}

std::optional<InstalledPackage> OwningPackage(const std::string& path) {
    PackageUpdateProgress unseen;
    PackageKitCalls calls(unseen);
    gchar* paths[] = {const_cast<gchar*>(path.c_str()), nullptr};
    const CallEnd found =
        calls.Run(pk_client_search_files_async, pk_bitfield_value(PK_FILTER_ENUM_INSTALLED), paths);
    if (!found.Succeeded()) {
        const std::string detail = found.Failure().detail;
        throw PackageManagerUnavailable(detail.empty() ? "PackageKit" : detail);
    }
    return FirstPackage(found.results.get());
}

PackageUpdateResult Update(const InstalledPackage& package, PackageUpdateProgress& progress) {
    PackageKitCalls calls(progress);

    calls.Begin(PackageStep::Refreshing);
    if (const CallEnd refreshed = calls.Run(pk_client_refresh_cache_async, TRUE);
        !refreshed.Succeeded()) {
        return refreshed.Failure();
    }
    const CallEnd updates =
        calls.Run(pk_client_get_updates_async, pk_bitfield_value(PK_FILTER_ENUM_NONE));
    if (!updates.Succeeded()) {
        return updates.Failure();
    }
    const std::optional<InstalledPackage> newer = FirstPackage(updates.results.get(), package.name);
    if (!newer) {
        return {PackageUpdateEnd::NoneAvailable, {}, {}};
    }

    calls.Begin(PackageStep::Downloading);
    gchar* ids[] = {const_cast<gchar*>(newer->id.c_str()), nullptr};
    // Only what the system's trusted keys signed, as apt itself installs.
    if (const CallEnd updated =
            calls.Run(pk_client_update_packages_async,
                      pk_bitfield_value(PK_TRANSACTION_FLAG_ENUM_ONLY_TRUSTED), ids);
        !updated.Succeeded()) {
        return updated.Failure();
    }

    // What is installed now, as the package database says.
    gchar* names[] = {const_cast<gchar*>(package.name.c_str()), nullptr};
    const CallEnd resolved =
        calls.Run(pk_client_resolve_async, pk_bitfield_value(PK_FILTER_ENUM_INSTALLED), names);
    if (!resolved.Succeeded()) {
        return resolved.Failure();
    }
    const std::optional<InstalledPackage> installed =
        FirstPackage(resolved.results.get(), package.name);
    if (!installed || installed->version == package.version) {
        return {PackageUpdateEnd::Failed,
                {},
                "PackageKit reported the update done, but " + package.name + " " +
                    (installed ? installed->version : std::string("is not installed")) +
                    (installed ? " is still installed" : "")};
    }
    return {PackageUpdateEnd::Installed, installed->version, {}};
}

}  // namespace

PackageManager PackageKitManager() {
    PackageManager manager;
    manager.owningPackage = &OwningPackage;
    manager.update = &Update;
    return manager;
}

}  // namespace velka
