#include <QTreeWidget>
#include <QWebEnginePage>
#include <mutex>

#include "ClientFixture.h"
#include "certificates/StoreImport.h"
#include "certstore/UserCertificateStores.h"
#include "dialogs/ClientCertificateDialog.h"
#include "shell/BrowserHost.h"
#include "shell/TokenRegistration.h"
#include "shell/WebViewController.h"

namespace velka {
namespace {

using test::ModalAnswerer;
using test::WaitFor;

class ClientCertificateTest : public test::ClientFixture {
  protected:
    ClientCertificateTest() {
        site.http().Get(
            "/whoami", [this](const httplib::Request& request, httplib::Response& response) {
                const std::string cn = test::ClientCommonName(request);
                const std::lock_guard lock(mutex);
                clientNames.push_back(cn);
                response.set_content("<html><body>" + cn + "</body></html>", "text/html");
            });
        site.Start();
        // The site is the firm's too: its server certificate comes from a CA the deployment
        // trusts beside the portal's.
        test::WriteFileBytes(installFolder + "/portal-ca.pem",
                             test::ReadFileBytes(installFolder + "/portal-ca.pem") + site.caPem());
    }

    std::vector<std::string> ClientNames() {
        const std::lock_guard lock(mutex);
        return clientNames;
    }

    const test::TestChain chain = test::MakeChain("USER01", "0A1B");
    std::mutex mutex;
    std::vector<std::string> clientNames;
    // The browser may send the user certificate alone: the server knows the intermediate.
    test::TestHttpsServer site{
        std::vector<X509*>{chain.root.cert.get(), chain.intermediate.cert.get()}};
};

// The store's token reaches the engine through its registration in ~/.pki/nssdb, made by the real
// velkapc-certs (with the module built beside it) before the first load, as every start does.
TEST_F(ClientCertificateTest, SiteThatRequiresOneGetsTheImportedCertificateOnceChosen) {
    QStringList listed;
    ModalAnswerer chooser([&](QWidget* modal) {
        auto* dialog = qobject_cast<ClientCertificateDialog*>(modal);
        if (dialog == nullptr) {
            return false;
        }
        auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("certificates"));
        for (int i = 0; list != nullptr && i < list->topLevelItemCount(); ++i) {
            listed << list->topLevelItem(i)->text(0) + " / " + list->topLevelItem(i)->text(1);
        }
        dialog->accept();
        return true;
    });
    // The main window shows only the portal and the origins the deployment adds.
    adjust = [&](StartServices& services) {
        services.extraNavigationOrigins = {site.origin()};
        services.startTokenRegistration = [] {
            return StartTokenRegistration(VELKA_CERTS_TOOL, true);
        };
    };
    Run([&](MainWindow& window) {
        QWebEnginePage& page = LoadedPage(window);
        test::Pkcs12Spec params;
        params.entity = &chain.user;
        params.chain = {&chain.intermediate, &chain.root};
        const std::string pfx = test::MakePkcs12(params);
        ASSERT_TRUE(ImportPkcs12ToStores(
            *stores, std::vector<unsigned char>(pfx.begin(), pfx.end()), "Pa55word"));

        page.load(QUrl(QString::fromStdString(site.origin() + "/whoami")));
        EXPECT_TRUE(WaitFor([&] { return !ClientNames().empty(); }, 60000));
    });
    EXPECT_TRUE(chooser.answered());
    ASSERT_FALSE(listed.isEmpty());
    EXPECT_TRUE(listed.front().startsWith(QStringLiteral("USER01 / ")))
        << listed.front().toStdString();
    ASSERT_FALSE(ClientNames().empty());
    EXPECT_EQ(ClientNames().front(), "USER01");
}

}  // namespace
}  // namespace velka
