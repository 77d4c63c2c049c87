/*
 * Tests UserCertificateStores and the store file format inside the fixture's home folder. Folders
 * and files are created owner-only. Each store keeps one copy per issuer and serial, a newer copy
 * replacing an older one in place, and a change made through any handle starts from the current
 * file. Import writes certificates to the stores and private keys to sealed files under keys/.
 * Export rebuilds a password-protected PFX only when every certificate has an exportable key, and
 * a key file is deleted once no store names it. Damaged, cut or misplaced store files fail to
 * open. A process killed just before commit leaves the stores as they were, and the next change
 * sweeps up what it left.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CertFactory.h"
#include "StoreFixture.h"
#include "certstore/KeySet.h"
#include "certstore/StoreFileFormat.h"
#include "pkcs12/PfxCodec.h"
#include "support/ByteText.h"
#include "support/Digest.h"

namespace velka {
namespace {

using test::CertSpec;
using test::FileMode;
using test::IssuedCert;
using test::kDay;
using test::KeyHandling;
using test::kStoreNow;
using test::UserCertificate;

// Builds a store entry from the certificate's DER; the key name defaults to empty, as for entries
// added without a key.
StoreCertificate Entry(const IssuedCert& issued, std::string keyName = {}) {
    return StoreCertificate(CertDer(issued.cert.get()), std::move(keyName));
}

class UserCertificateStoresTest : public test::StoreFixture {};

TEST_F(UserCertificateStoresTest, StoresStartEmptyInPrivateFiles) {
    // The folder is made beforehand with mode 0755; opening each store through Held must tighten
    // it to 0700 and create keys/, MY.store and .lock owner-only.
    std::filesystem::create_directories(StoreFolder());
    std::filesystem::permissions(StoreFolder(), std::filesystem::perms(0755));

    for (SystemStore store : kSystemStores) {
        EXPECT_TRUE(Held(store).empty());
    }
    EXPECT_EQ(FileMode(StoreFolder()), 0700u);
    EXPECT_EQ(FileMode(StoreFolder() + "/keys"), 0700u);
    EXPECT_EQ(FileMode(StoreFolder() + "/MY.store"), 0600u);
    EXPECT_EQ(FileMode(StoreFolder() + "/.lock"), 0600u);
}

// Works on a plain vector. Entries match by issuer and serial, and the return value says whether
// the list changed.
TEST(AddNewerCertificate, KeepsOneCopyPerIssuerAndSerial) {
    const IssuedCert first = UserCertificate("A", "01", kStoreNow - 10 * kDay);
    const IssuedCert renewed = UserCertificate("A", "01", kStoreNow - 5 * kDay);
    const IssuedCert older = UserCertificate("A", "01", kStoreNow - 20 * kDay);
    const IssuedCert other = UserCertificate("B", "02");
    const std::string keyName(64, 'a');

    std::vector<StoreCertificate> list;
    EXPECT_TRUE(AddNewerCertificate(list, Entry(first)));
    EXPECT_TRUE(AddNewerCertificate(list, Entry(other)));
    EXPECT_FALSE(AddNewerCertificate(list, Entry(first)));  // the same again
    EXPECT_FALSE(AddNewerCertificate(list, Entry(older)));  // an older copy
    EXPECT_EQ(list, (std::vector{Entry(first), Entry(other)}));

    // The same certificate, now with its key, gets the key where it stands.
    EXPECT_TRUE(AddNewerCertificate(list, Entry(first, keyName)));
    // Adding the keyless copy after the keyed one changes nothing, so a key once attached is not
    // dropped.
    EXPECT_FALSE(AddNewerCertificate(list, Entry(first)));
    EXPECT_EQ(list, (std::vector{Entry(first, keyName), Entry(other)}));

    // A newer copy replaces the old one in its place.
    EXPECT_TRUE(AddNewerCertificate(list, Entry(renewed)));
    // The renewed copy carries no key name, and the expected list shows the earlier key name is
    // not kept.
    EXPECT_EQ(list, (std::vector{Entry(renewed), Entry(other)}));

    // Bytes that do not parse as a certificate are refused, and the list keeps its two entries.
    EXPECT_FALSE(AddNewerCertificate(list, StoreCertificate({0x30, 0x00})));
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(UserCertificateStoresTest, EveryHandleChangesTheCurrentStoreInInsertionOrder) {
    const IssuedCert a = UserCertificate("A", "0A");
    const IssuedCert b = UserCertificate("B", "0B");
    const IssuedCert c = UserCertificate("C", "0C");
    // Both handles are opened before any change, and their adds interleave.
    const std::unique_ptr<CertStore> first = stores.OpenSystemStore(SystemStore::My);
    const std::unique_ptr<CertStore> second = stores.OpenSystemStore(SystemStore::My);
    ASSERT_TRUE(first && second);

    EXPECT_TRUE(first->AddNewer(Entry(a)));
    // second was opened before that add; its own add still starts from the current file.
    EXPECT_TRUE(second->AddNewer(Entry(b)));
    EXPECT_TRUE(first->AddNewer(Entry(c)));

    const std::vector expected{Entry(a), Entry(b), Entry(c)};
    EXPECT_EQ(Held(SystemStore::My), expected);
    // first's list includes b, added through second, so a handle's own change rereads the file
    // before writing.
    EXPECT_EQ(first->Certificates(), expected);
    EXPECT_TRUE(Held(SystemStore::Ca).empty());
}

TEST_F(UserCertificateStoresTest, ImportKeepsTheKeyPrivateAndExportGivesItBack) {
    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
    test::Pkcs12Spec params;
    params.entity = &chain.user;
    params.chain = {&chain.intermediate, &chain.root};
    // A password with a space and non-ASCII text must survive both import and the matching decode.
    params.password = "pass 密碼";

    const std::unique_ptr<CertStore> imported =
        stores.ImportPfx(test::Pkcs12Bytes(params), "pass 密碼",
                         {.overwriteExistingKeys = true, .exportableKeys = true});
    ASSERT_TRUE(imported);
    const std::vector<StoreCertificate>& held = imported->Certificates();
    // Import keeps the PFX's order (user, intermediate, root) in the handle it returns, and only
    // the user entry names a key.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].Der(), CertDer(chain.user.cert.get()));
    EXPECT_EQ(held[1].Der(), CertDer(chain.intermediate.cert.get()));
    EXPECT_EQ(held[2].Der(), CertDer(chain.root.cert.get()));
    EXPECT_EQ(held[0].KeyName(), KeySet::NameOf(chain.user.key.get()));
    EXPECT_TRUE(held[1].KeyName().empty());
    EXPECT_EQ(FileMode(StoreFolder() + "/keys/" + held[0].KeyName() + ".key"), 0600u);
    EXPECT_EQ(stores.PrivateKeyState(held[0]).exportable, true);

    // Export runs on an in-memory store that holds just the user entry, whose key is found by its
    // key name.
    const std::unique_ptr<CertStore> single = OpenMemoryStore({held[0]});
    const std::optional<std::vector<unsigned char>> exported =
        stores.ExportPfx(*single, "new pass");
    ASSERT_TRUE(exported);
    const std::optional<PfxContents> contents = DecodePfx(*exported, "new pass");
    ASSERT_TRUE(contents);
    EXPECT_EQ(X509_cmp(contents->keyed.at(0).certificate.get(), chain.user.cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(contents->keyed.at(0).key.get(), chain.user.key.get()), 1);
    EXPECT_FALSE(DecodePfx(*exported, "wrong"));
    // The protection portal-side parsers expect; the key is tied to its certificate by the
    // certificate's SHA-1 as local key identifier.
    const std::string keyId = HexLower(Sha1(CertDer(chain.user.cert.get())));
    EXPECT_EQ(
        test::Pkcs12Protection({exported->begin(), exported->end()}, "new pass"),
        (std::vector<std::string>{"certs PBE-SHA1-3DES iter=2000",
                                  "key PBE-SHA1-3DES iter=2000 attrs=localKeyID:0414" + keyId + ";",
                                  "mac SHA1 iter=2000"}));
}

TEST_F(UserCertificateStoresTest, ExportNeedsAnExportableKeyForEveryCertificate) {
    const IssuedCert withKey = UserCertificate("A", "0A");
    const IssuedCert withoutKey = UserCertificate("B", "0B");
    AddToMy(withKey, KeyHandling::Exportable);
    const std::vector<StoreCertificate> my = Held(SystemStore::My);
    ASSERT_EQ(my.size(), 1u);

    // A keyless entry, alone or beside a keyed one, makes the whole export fail instead of being
    // left out.
    EXPECT_TRUE(stores.ExportPfx(*OpenMemoryStore({my[0]}), ""));
    EXPECT_FALSE(stores.ExportPfx(*OpenMemoryStore({Entry(withoutKey)}), ""));
    EXPECT_FALSE(stores.ExportPfx(*OpenMemoryStore({my[0], Entry(withoutKey)}), ""));

    // Importing the same key again as not exportable rewrites it only when overwriting is asked.
    test::Pkcs12Spec params;
    params.entity = &withKey;
    const std::vector<unsigned char> pfx = test::Pkcs12Bytes(params);
    // Without overwriting, the re-import leaves the exportable key as it is.
    ASSERT_TRUE(stores.ImportPfx(pfx, "Pa55word", {.overwriteExistingKeys = false}));
    EXPECT_TRUE(stores.PrivateKeyState(my[0]).exportable);
    // With overwriting and no exportable flag, the key is replaced by one that is held but not
    // exportable, so export now fails.
    ASSERT_TRUE(stores.ImportPfx(pfx, "Pa55word", {.overwriteExistingKeys = true}));
    EXPECT_TRUE(stores.PrivateKeyState(my[0]).held);
    EXPECT_FALSE(stores.PrivateKeyState(my[0]).exportable);
    EXPECT_FALSE(stores.ExportPfx(*OpenMemoryStore({my[0]}), ""));
}

TEST_F(UserCertificateStoresTest, WrongPasswordOrForeignBytesImportNothing) {
    const IssuedCert user = UserCertificate("A", "0A");
    test::Pkcs12Spec params;
    params.entity = &user;
    const std::vector<unsigned char> pfx = test::Pkcs12Bytes(params);
    const PfxImportOptions options{.overwriteExistingKeys = true, .exportableKeys = true};

    // A wrong password, a PFX missing its last byte and a bare certificate DER all fail to import.
    EXPECT_FALSE(stores.ImportPfx(pfx, "wrong", options));
    EXPECT_FALSE(stores.ImportPfx(std::vector<unsigned char>(pfx.begin(), pfx.end() - 1),
                                  "Pa55word", options));
    EXPECT_FALSE(stores.ImportPfx(CertDer(user.cert.get()), "Pa55word", options));
    // None of them leaves a key file behind: keys/ is either absent or empty.
    EXPECT_FALSE(std::filesystem::exists(StoreFolder() + "/keys") &&
                 !std::filesystem::is_empty(StoreFolder() + "/keys"));
}

TEST_F(UserCertificateStoresTest, StoresThatCannotBeReadDoNotOpen) {
    AddToMy(UserCertificate("A", "0A"));
    // A directory where CA.store belongs makes only Ca fail; Root still opens, so each store fails
    // on its own.
    std::filesystem::create_directory(StoreFolder() + "/CA.store");
    EXPECT_FALSE(stores.OpenSystemStore(SystemStore::Ca));
    EXPECT_TRUE(stores.OpenSystemStore(SystemStore::Root));

    // A store file cut short anywhere, or with bytes added, is damaged, not shorter.
    const std::string my = StoreFolder() + "/MY.store";
    const std::string intact = test::ReadFileBytes(my);
    // Cuts at one byte short, at half and at three bytes are each refused, and the restored bytes
    // open again.
    for (size_t length : {intact.size() - 1, intact.size() / 2, size_t{3}}) {
        test::WriteFileBytes(my, intact.substr(0, length));
        EXPECT_FALSE(stores.OpenSystemStore(SystemStore::My)) << length;
    }
    test::WriteFileBytes(my, intact + "x");
    EXPECT_FALSE(stores.OpenSystemStore(SystemStore::My));
    test::WriteFileBytes(my, intact);
    EXPECT_TRUE(stores.OpenSystemStore(SystemStore::My));

    // A file where the store folder belongs, or no home folder at all.
    UserCertificateStores misplaced(home / "plainfile");
    test::WriteFileBytes(home / "plainfile", "x");
    EXPECT_FALSE(misplaced.OpenSystemStore(SystemStore::My));
    UserCertificateStores homeless("");
    EXPECT_FALSE(homeless.OpenSystemStore(SystemStore::My));
}

TEST(StoreFileFormat, EveryTruncationIsDetected) {
    // One entry carries a key name, so the key-name field is covered by the cuts below.
    const std::vector entries{Entry(UserCertificate("A", "0A"), std::string(64, 'b')),
                              Entry(UserCertificate("B", "0B"))};
    const std::vector<unsigned char> bytes = SerializeStoreFile(entries);
    EXPECT_EQ(ParseStoreFile(bytes), entries);
    // Every prefix from zero bytes up to one byte short must fail, so no cut lands on a boundary
    // that parses as a smaller store.
    for (size_t length = 0; length < bytes.size(); ++length) {
        ASSERT_FALSE(ParseStoreFile(std::span(bytes).first(length))) << length;
    }
}

TEST_F(UserCertificateStoresTest, RemovingTheLastCertificateOfAKeyDeletesTheKey) {
    const IssuedCert user = UserCertificate("A", "0A");
    AddToMy(user);
    const StoreCertificate held = Held(SystemStore::My).at(0);
    const std::string keyFile = StoreFolder() + "/keys/" + held.KeyName() + ".key";
    // The same entry in a second store keeps the key alive.
    ASSERT_TRUE(stores.OpenSystemStore(SystemStore::Ca)->AddNewer(held));

    const std::unique_ptr<CertStore> my = stores.OpenSystemStore(SystemStore::My);
    // Remove takes a SHA-1 thumbprint; a thumbprint for a certificate not in the store returns
    // false.
    EXPECT_FALSE(my->Remove(Sha1(CertDer(UserCertificate("B", "0B").cert.get()))));
    EXPECT_TRUE(my->Remove(held.Sha1Thumbprint()));
    EXPECT_TRUE(my->Certificates().empty());
    EXPECT_TRUE(std::filesystem::exists(keyFile));

    // Removing the last entry that names the key, here from Ca, deletes the key file.
    EXPECT_TRUE(stores.OpenSystemStore(SystemStore::Ca)->Remove(held.Sha1Thumbprint()));
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_TRUE(Held(SystemStore::My).empty());
}

// Runs change in a child process whose store dies just before renaming its first new file into
// place, as a crash or a power cut at the worst moment would.
void CrashAtCommit(const std::string& folder,
                   const std::function<void(UserCertificateStores&)>& change) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exiting 0 inside beforeCommit shows the commit point was reached; the _exit(1) after
        // change shows it never was. _exit skips destructors and atexit handlers in the child.
        UserCertificateStores dying(folder,
                                    {.beforeCommit = [] { ::_exit(0); }, .keyring = nullptr});
        change(dying);
        ::_exit(1);  // the commit was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A zero exit code is the only proof that the crash happened at commit rather than earlier.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the change never reached its commit";
}

TEST_F(UserCertificateStoresTest, CrashBetweenWritingAndRenamingLosesNothing) {
    const IssuedCert first = UserCertificate("A", "0A");
    const IssuedCert second = UserCertificate("B", "0B");
    CertSpec thirdSpec;
    thirdSpec.keyIndex = 3;  // a key of its own, so its import writes a new key file
    const IssuedCert third = test::MakeCertificate(thirdSpec);
    AddToMy(first);
    const std::vector<StoreCertificate> before = Held(SystemStore::My);
    const std::vector<std::string> keysBefore = test::FolderEntries(StoreFolder() + "/keys");

    CrashAtCommit(StoreFolder(), [&](UserCertificateStores& dying) {
        dying.OpenSystemStore(SystemStore::My)->AddNewer(Entry(second));
    });
    // The add that died at commit leaves My exactly as it was.
    EXPECT_EQ(Held(SystemStore::My), before);

    test::Pkcs12Spec params;
    params.entity = &third;
    const std::vector<unsigned char> pfx = test::Pkcs12Bytes(params);
    CrashAtCommit(StoreFolder(), [&](UserCertificateStores& dying) {
        dying.ImportPfx(pfx, "Pa55word", {.overwriteExistingKeys = true});
    });
    // The import that died leaves one extra file in keys/: its key file was written before the
    // store rename.
    EXPECT_EQ(test::FolderEntries(StoreFolder() + "/keys").size(), keysBefore.size() + 1)
        << "the half-made key file is left until the next change";

    // The next change sweeps what the dead writers left and works as usual.
    AddToMy(second);
    EXPECT_EQ(Held(SystemStore::My).size(), 2u);
    std::vector<std::string> entries = test::FolderEntries(StoreFolder());
    std::erase(entries, "store.key");  // there only while no keyring answers
    // After the next change the folder holds only these entries, with nothing left by the crashed
    // writers, and keys/ matches its listing from before the crashes.
    EXPECT_EQ(entries, (std::vector<std::string>{".lock", "MY.store", "keys"}));
    EXPECT_EQ(test::FolderEntries(StoreFolder() + "/keys"), keysBefore);
}

}  // namespace
}  // namespace velka
