// The module as a guest in another program's process: it never keeps the host's thread waiting
// on the keyring beyond its bound, keeps opened keys only while the keyring stays unlocked,
// answers a forked child at once, ends a multi-part operation only with its final call, offers
// no padding oracle, and lets a key do only what its certificate's key usage allows. Run through
// tests/scripts/with-secret-service.
#include <gio/gio.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "StoreKeyHelpers.h"
#include "TokenFixture.h"

namespace velka::test {
namespace {

using Clock = std::chrono::steady_clock;

// The module's documented wait for the keyring, and what a loaded machine may add to it.
constexpr std::chrono::milliseconds kKeyringWait{3000};
constexpr std::chrono::milliseconds kSlack{1500};

void LockLoginKeyring() {
    ASSERT_EQ(RunCommand("gdbus call --session --dest org.freedesktop.secrets --object-path "
                         "/org/freedesktop/secrets --method "
                         "org.freedesktop.Secret.Service.Lock "
                         "\"['/org/freedesktop/secrets/collection/login']\"")
                  .status,
              0);
}

// gnome-keyring's prompter as a user who walks away: it takes the prompt and never answers, so
// an unlock prompt stays open. Runs its own main loop on a thread of its own.
class SilentPrompter {
  public:
    SilentPrompter() {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
    }
    ~SilentPrompter() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    SilentPrompter(const SilentPrompter&) = delete;
    SilentPrompter& operator=(const SilentPrompter&) = delete;

    bool Owned() const { return owned_; }

  private:
    void Run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        static const char* kInterface =
            "<node><interface name='org.gnome.keyring.internal.Prompter'>"
            "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
            "<method name='PerformPrompt'><arg type='o' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
            "<arg type='s' direction='in'/></method>"
            "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer) {
                // The prompt is taken, and then nothing more comes: no PromptReady, no reply.
                if (std::strcmp(method, "PerformPrompt") != 0) {
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                }
            },
            nullptr,
            nullptr,
            {}};
        guint object = 0;
        if (bus != nullptr && node != nullptr) {
            object = g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter",
                                                       node->interfaces[0], &vtable, nullptr,
                                                       nullptr, nullptr);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned_ = result == 1;
                g_variant_unref(reply);
            }
            if (error != nullptr) {
                g_error_free(error);
            }
        }
        {
            const std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_one();
        g_main_loop_run(loop_);
        if (object != 0) {
            g_dbus_connection_unregister_object(bus, object);
        }
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (bus != nullptr) {
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "ReleaseName",
                                        g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

class TokenGuestTest : public TokenFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FillStoreInTheKeyring());
        ASSERT_NO_FATAL_FAILURE(OpenWithKeys());
    }

    // C_SignInit alone, with its result and how long it took.
    std::pair<CK_RV, Clock::duration> TimedSignInit(CK_SESSION_HANDLE on, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        const auto start = Clock::now();
        const CK_RV rv = p11->C_SignInit(on, &mechanism, key);
        return {rv, Clock::now() - start};
    }
};

// An unlock prompt left open: every waiting thread gets its answer within the bound, the prompt
// stays open (the keyring is still locked and still asking), and the next call waits for that
// same prompt again rather than stacking a second one.
TEST_F(TokenGuestTest, AnUnansweredUnlockPromptEndsTheCallWithinTheBound) {
    const SilentPrompter prompter;
    ASSERT_TRUE(prompter.Owned());
    LockLoginKeyring();
    std::vector<std::pair<CK_RV, Clock::duration>> results(2);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE own = 0;
            ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
            results[t] = TimedSignInit(own, rsaKey);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& [rv, took] : results) {
        EXPECT_TRUE(rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_FUNCTION_CANCELED) << rv;
        // The prompt was open all along: the call gave up at the bound, not at a refusal.
        EXPECT_GE(took, kKeyringWait - std::chrono::milliseconds(200));
        EXPECT_LT(took, kKeyringWait + kSlack);
    }
    const auto [again, tookAgain] = TimedSignInit(session, rsaKey);
    EXPECT_TRUE(again == CKR_USER_NOT_LOGGED_IN || again == CKR_FUNCTION_CANCELED) << again;
    EXPECT_LT(tookAgain, kKeyringWait + kSlack);
}

// The opened key is kept for the next signatures, but not past the keyring's lock: once the
// keyring locked, the next signature asks it again (here its prompt cannot be shown, which
// counts as dismissed).
TEST_F(TokenGuestTest, AKeyringLockedBetweenTwoSignaturesIsAskedAgain) {
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
    LockLoginKeyring();
    // The module asks the keyring about a kept key at most once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_USER_NOT_LOGGED_IN);
}

// A child forked after the keyring was reached inherits a D-Bus connection whose threads are
// gone: its calls answer at once instead of waiting for a reply that never comes.
TEST_F(TokenGuestTest, AForkedChildGetsAnImmediateAnswer) {
    ASSERT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, "data"), CKR_OK);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CK_SESSION_HANDLE own = 0;
        if (p11->C_Initialize(nullptr) != CKR_OK ||
            p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) {
            ::_exit(2);
        }
        const auto [rv, took] = TimedSignInit(own, rsaKey);
        ::_exit(took < std::chrono::seconds(1) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Sign({CKM_ECDSA_SHA256, nullptr, 0}, ecKey, "data"), CKR_OK);
}

// A single-part call on a multi-part operation under way is refused and ends the operation.
TEST_F(TokenGuestTest, ASinglePartCallEndsAMultiPartOperationWithAnError) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "data";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, rsaKey), CKR_OK);
    ASSERT_EQ(p11->C_SignUpdate(session, data, 4), CKR_OK);
    EXPECT_EQ(p11->C_Sign(session, data, 4, signature, &length), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_SignFinal(session, signature, &length), CKR_OPERATION_NOT_INITIALIZED);
}

// PKCS #1 v1.5 decryption is offered only where OpenSSL rejects a bad padding implicitly: then a
// tampered message decrypts to a synthetic result, never to an error of its own.
TEST_F(TokenGuestTest, Pkcs1DecryptionGivesNoPaddingOracle) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(p11->C_GetMechanismInfo(1, CKM_RSA_PKCS, &info), CKR_OK);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (OpenSSL_version_num() < 0x30200000L) {
        EXPECT_EQ(info.flags & CKF_DECRYPT, 0u);
        EXPECT_EQ(p11->C_DecryptInit(session, &mechanism, rsaKey), CKR_MECHANISM_INVALID);
        return;
    }
    EXPECT_NE(info.flags & CKF_DECRYPT, 0u);
    std::vector<CK_BYTE> tampered(256, 0x5A);
    CK_BYTE plain[256];
    CK_ULONG length = sizeof plain;
    ASSERT_EQ(p11->C_DecryptInit(session, &mechanism, rsaKey), CKR_OK);
    EXPECT_EQ(p11->C_Decrypt(session, tampered.data(), tampered.size(), plain, &length), CKR_OK);
}

struct UsageCase {
    const char* keyUsage;
    bool sign;
    bool decrypt;
};

class TokenKeyUsageTest : public TokenFixture, public testing::WithParamInterface<UsageCase> {};

// The key object's permissions and allowed mechanisms follow its certificate's key usage, and
// the module holds to them.
TEST_P(TokenKeyUsageTest, TheCertificatesKeyUsageDecidesWhatTheKeyMayDo) {
    const UsageCase& c = GetParam();
    CertSpec params;
    params.subject = {{"CN", "Usage User"}};
    params.serialHex = "0D01";
    params.isCa = false;
    params.keyIndex = 2;
    params.keyUsage = c.keyUsage;
    const IssuedCert user = MakeCertificate(params);
    AddToMy(user);
    Open();
    const CK_OBJECT_HANDLE key = FindById(CKO_PRIVATE_KEY, KeyIdHex(user.cert.get()));
    ASSERT_NE(key, CK_INVALID_HANDLE);
    const auto flag = [](bool on) {
        return std::vector<unsigned char>{static_cast<unsigned char>(on ? CK_TRUE : CK_FALSE)};
    };
    EXPECT_EQ(Attribute(key, CKA_SIGN), flag(c.sign));
    EXPECT_EQ(Attribute(key, CKA_DECRYPT), flag(c.decrypt));
    const std::vector<unsigned char> allowed = Attribute(key, CKA_ALLOWED_MECHANISMS);
    const auto allows = [&](CK_MECHANISM_TYPE type) {
        for (size_t at = 0; at + sizeof type <= allowed.size(); at += sizeof type) {
            if (std::memcmp(allowed.data() + at, &type, sizeof type) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(allows(CKM_SHA256_RSA_PKCS_PSS), c.sign);
    EXPECT_EQ(allows(CKM_RSA_PKCS_OAEP), c.decrypt);
    EXPECT_EQ(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, key, "data"),
              c.sign ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM decryption{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    const CK_RV decrypt = p11->C_DecryptInit(session, &decryption, key);
    EXPECT_EQ(decrypt, c.decrypt ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (decrypt == CKR_OK) {
        EXPECT_EQ(p11->C_DecryptInit(session, nullptr, key), CKR_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Usages, TokenKeyUsageTest,
                         testing::Values(UsageCase{"digitalSignature", true, false},
                                         UsageCase{"nonRepudiation", true, false},
                                         UsageCase{"keyEncipherment", false, true},
                                         UsageCase{"digitalSignature,keyEncipherment", true,
                                                   true}));

}  // namespace
}  // namespace velka::test
