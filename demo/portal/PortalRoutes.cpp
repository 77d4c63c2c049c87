/*
 * Answers the client's portal requests and the entry page's own requests. PortalRoutes keeps
 * references to the options and materials, so both must outlive it. It reads the installed and
 * offered version notes once, at construction. Register binds each handler through a table of
 * member pointers, mounts the page folder, and turns any thrown exception into a 400 JSON error.
 * httplib may run handlers on several worker threads, and the shared tour state is guarded inside
 * TourReport.
 */
#include "PortalRoutes.h"

#include <cctype>
#include <filesystem>

#include "DemoCertificates.h"
#include "DemoFiles.h"
#include "EntryPage.h"
#include "portal/IdentifyNumbers.h"
#include "settings/DeploymentSettings.h"
#include "status/RequestStatus.h"
#include "support/ByteText.h"
#include "support/Digest.h"
#include "support/TextEncoding.h"
#include "support/WipeOnExit.h"
#include "update/VersionNote.h"

namespace velka::demo {
namespace {

using Handler = void (PortalRoutes::*)(const httplib::Request&, httplib::Response&);

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kDownloadPath = "/VelkaV2/velkapfx/download/velkapc";

// Any failure reading the version note, such as a missing file or no note, becomes "". Elsewhere
// an empty string means "no version".
std::string VersionOf(const std::string& executable) {
    try {
        return ReadProductVersion(executable);
    } catch (const std::exception&) {
        return {};
    }
}

nlohmann::json JsonBody(const httplib::Request& request) {
    // Parsing without exceptions yields a discarded value for malformed text. That value is not an
    // object, so bad JSON and non-object bodies both throw here and end as 400.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        throw std::invalid_argument("the request body is not a JSON object");
    }
    return body;
}

void ReplyJson(httplib::Response& response, const nlohmann::json& value) {
    response.set_content(value.dump(), kJson);
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) {
        // Going through unsigned char keeps bytes above 127 from reaching std::tolower as negative
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

PortalRoutes::PortalRoutes(const PortalOptions& options, const DemoMaterials& materials,
                           std::string portalOrigin, std::ostream& out)
    : options_(options),
      materials_(materials),
      portalOrigin_(std::move(portalOrigin)),
      out_(out),
      installedVersion_(
          VersionOf((std::filesystem::path(options.installFolder) / "velkapc").string())),
      offeredVersion_(options.offerUpdate.empty() ? std::string() : VersionOf(options.offerUpdate)),
      tour_(out, options.resultFile) {
    // An offer with no readable version stops start-up instead of quietly offering nothing.
    if (!options.offerUpdate.empty() && offeredVersion_.empty()) {
        throw std::runtime_error(options.offerUpdate + " carries no version note");
    }
}

void PortalRoutes::Register(httplib::Server& server) {
    struct Route {
        bool post;
        const char* path;
        Handler handler;
    };
    static const Route routes[] = {
        {false, "/VelkaV2/Velka", &PortalRoutes::Entry},
        {false, "/VelkaV2/velkapfx/version", &PortalRoutes::Version},
        {false, "/VelkaV2/velkapfx/AtPcFileUrl", &PortalRoutes::DownloadAddress},
        {false, kDownloadPath, &PortalRoutes::Download},
        {true, "/demo/certificates", &PortalRoutes::IssueCertificate},
        {true, "/demo/identify-check", &PortalRoutes::VerifyIdentifyNo},
        {true, "/demo/tour/step", &PortalRoutes::TourStep},
        {true, "/demo/tour/finished", &PortalRoutes::TourFinished},
        {false, "/demo/tour/may-close", &PortalRoutes::TourMayClose},
    };
    for (const Route& route : routes) {
        // The lambda captures this, so the server must not dispatch requests after PortalRoutes is
        // destroyed.
        auto call = [this, handler = route.handler](const httplib::Request& request,
                                                    httplib::Response& response) {
            (this->*handler)(request, response);
        };
        if (route.post) {
            server.Post(route.path, call);
        } else {
            server.Get(route.path, call);
        }
    }
    // Files in the page folder are served as they are under /demo/page.
    server.set_mount_point("/demo/page", options_.pageFolder);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string text = "unexpected failure";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
            // This also catches json::at errors for missing or mistyped body fields, which makes
            // them 400 replies carrying the library's message. Exceptions that are not
            // std::exception keep "unexpected failure".
            response.status = 400;
            ReplyJson(response, {{"error", text}});
        });
}

void PortalRoutes::Entry(const httplib::Request& request, httplib::Response& response) {
    // The client's connection check is answered before the query is parsed or the page is read.
    if (request.get_param_value("VelkaPCCheckConnection") == "true") {
        response.set_content("OK", "text/plain");
        return;
    }
    nlohmann::json entry = CheckEntryQuery(request.params, materials_);
    // The tour runs when either --tour was given or the query carries tour=1.
    entry["tour"] = options_.tour || request.get_param_value("tour") == "1";
    entry["updateOffered"] = !offeredVersion_.empty();
    // The version the client should report: the offered one once it has updated itself.
    entry["clientVersion"] = offeredVersion_.empty() ? installedVersion_ : offeredVersion_;
    const std::string page =
        RenderEntryPage(ReadFileText(options_.pageFolder + "/index.html"), entry);
    response.set_content(page, "text/html; charset=utf-8");
}

void PortalRoutes::Version(const httplib::Request&, httplib::Response& response) {
    // Without an offer the portal names the installed build, so the client finds nothing newer.
    const std::string& version = offeredVersion_.empty() ? installedVersion_ : offeredVersion_;
    // Reports "0" when neither version could be read.
    response.set_content(version.empty() ? "0" : version, "text/plain");
}

void PortalRoutes::DownloadAddress(const httplib::Request&, httplib::Response& response) {
    if (offeredVersion_.empty()) {
        response.status = 404;
        return;
    }
    response.set_content(portalOrigin_ + kDownloadPath, "text/plain");
}

void PortalRoutes::Download(const httplib::Request&, httplib::Response& response) {
    if (offeredVersion_.empty()) {
        response.status = 404;
        return;
    }
    // The offered file is read again for each download, and its full bytes go out in the response.
    const std::string bytes = ReadFileText(options_.offerUpdate);
    out_ << "Serving the signed client " << offeredVersion_ << " (" << bytes.size()
         << " bytes) as an update.\n"
         << std::flush;
    response.set_content(bytes, "application/octet-stream");
}

// A demo member's certificate, issued by the member CA under the demo root, as the portal of a
// real deployment would hand one out after registration.
void PortalRoutes::IssueCertificate(const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = JsonBody(request);
    const std::string memberNo = body.at("memberNo").get<std::string>();
    std::string password = body.at("password").get<std::string>();
    CertificateRequest certificate{"Demo Member " + memberNo,
                                   RandomSerialHex(),
                                   365,
                                   false,
                                   "critical,digitalSignature,nonRepudiation,keyEncipherment",
                                   "clientAuth,emailProtection",
                                   "",
                                   ToLowerAscii(memberNo) + "@members.velka-demo.invalid"};
    const KeyAndCert user = demo::IssueCertificate(certificate, &materials_.memberCa);
    std::string pfx =
        MakePfx(user, {materials_.memberCa.cert.get(), materials_.portalCa.cert.get()}, password,
                certificate.commonName);
    // The password is no longer needed once the PFX is built. The PFX itself is wiped after its
    // Base64 copy is in the reply.
    WipeSecret(password);
    ReplyJson(response, {{"b64pfx", Base64Encode(pfx)},
                         {"serial", SerialHex(user.cert.get())},
                         {"certHash", CertSha256Hex(user.cert.get())},
                         {"commonName", certificate.commonName}});
    WipeSecret(pfx);
}

void PortalRoutes::VerifyIdentifyNo(const httplib::Request& request, httplib::Response& response) {
    const nlohmann::json body = JsonBody(request);
    const std::string hashKeyNo = body.at("hashKeyNo").get<std::string>();
    // An unknown key number is a normal reply with matches false, not an error status.
    if (hashKeyNo != "1" && hashKeyNo != "2") {
        ReplyJson(response, {{"matches", false}, {"reason", "unknown hash key number"}});
        return;
    }
    RequestStatus status;
    // Unlike the entry check, this one uses the deployment's own business number and a fixed API
    // version "1.0", not values taken from the body.
    const std::string expected =
        ComputeIdentifyNo(materials_.businessNo, body.at("verifyNo").get<std::string>(), "1.0",
                          hashKeyNo, hashKeyNo == "1" ? materials_.hashKey1 : materials_.hashKey2,
                          body.at("memberNo").get<std::string>(), status);
    // An empty computed number never matches, even against an empty identifyNo.
    const bool matches = !expected.empty() && expected == body.at("identifyNo").get<std::string>();
    ReplyJson(response, {{"matches", matches}, {"businessNo", materials_.businessNo}});
}

void PortalRoutes::TourStep(const httplib::Request& request, httplib::Response& response) {
    tour_.AddStep(JsonBody(request));
    ReplyJson(response, {{"recorded", true}});
}

void PortalRoutes::TourFinished(const httplib::Request&, httplib::Response& response) {
    tour_.Finish();
    ReplyJson(response, {{"recorded", true}});
}

void PortalRoutes::TourMayClose(const httplib::Request&, httplib::Response& response) {
    // With no hold file set, the client may close at once. Otherwise it may close only once that
    // file exists, which the page learns by asking again.
    const bool mayClose =
        options_.holdCloseFile.empty() || std::filesystem::exists(options_.holdCloseFile);
    ReplyJson(response, {{"close", mayClose}});
}

}  // namespace velka::demo
