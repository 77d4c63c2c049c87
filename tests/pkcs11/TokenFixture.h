#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <map>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "StoreKeyHelpers.h"

namespace velka::test {

// The token module as a program loads it: dlopen of the built library, then its function list.
// Loaded once per test program; each test initialises and finalises it.
CK_FUNCTION_LIST* TokenModule();

// What the module's CKA_ID is for a certificate's key: SHA-1 of the RSA modulus or of the EC
// point, as NSS computes it; in hex.
std::string KeyIdHex(X509* certificate);

// Runs a command line with the module's library at hand: in a sanitizer build the programs
// (pkcs11-tool, p11tool) get the sanitizer's runtime first, as the module needs it.
CommandResult RunWithModule(const std::string& command);

// A user's stores holding an RSA and an EC certificate with their keys and a certificate
// without one in "MY", and the RSA certificate's issuing CA in "CA".
class TokenFixture : public StoreFixture {
  protected:
    void FillStore();
    // FillStore with the store key in the session's Secret Service: the test program runs
    // through tests/scripts/with-secret-service.
    void FillStoreInTheKeyring();
    // The two certificates with keys as PEM files in the home folder: rsa.pem and ec.pem.
    void WriteCertificateFiles();
    // A new NSS database in the home folder (NssDatabase()) with the module added to it, as a
    // program that uses NSS would have it.
    void MakeNssDatabaseWithModule();
    std::string NssDatabase() const { return "sql:" + home / "nssdb"; }

    // The token in this process: C_Initialize, one read-only session; C_Finalize at the end.
    void Open();
    // Open, and the keys of the RSA and the EC certificate found on the token.
    void OpenWithKeys();
    void TearDown() override;

    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> attributes);
    std::vector<CK_OBJECT_HANDLE> FindClass(CK_OBJECT_CLASS objectClass);
    // The object with this class and CKA_ID, or CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE FindById(CK_OBJECT_CLASS objectClass, const std::string& idHex);
    std::vector<unsigned char> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // One single-part signing; the result code, and the signature when it is CKR_OK.
    CK_RV Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const std::string& data,
               std::vector<unsigned char>* signature = nullptr);

    // The store folder's files with their contents, to show that nothing changed them.
    std::map<std::string, std::string> StoreSnapshot() const;

    CK_FUNCTION_LIST* p11 = TokenModule();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool opened = false;
    CK_OBJECT_HANDLE rsaKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE ecKey = CK_INVALID_HANDLE;

    TestChain chain = MakeChain("RSA User", "1001");
    IssuedCert ecUser = MakeEcUser();
    IssuedCert keyless = MakeKeylessUser();

  private:
    static IssuedCert MakeEcUser();
    static IssuedCert MakeKeylessUser();
};

}  // namespace velka::test
