#pragma once

#include <httplib.h>

#include <memory>
#include <ostream>
#include <string>

#include "DemoFolder.h"
#include "PortalOptions.h"
#include "TourReport.h"

namespace velka::demo {

// The addresses the demo portal answers: what the client asks of its portal (connection check,
// entry page, version and download address, the download itself) and what the entry page asks
// (static files, demo certificates, identify-number checks, tour reports).
class PortalRoutes {
  public:
    PortalRoutes(const PortalOptions& options, const DemoMaterials& materials,
                 std::string portalOrigin, std::ostream& out);

    void Register(httplib::Server& server);

  private:
    void Entry(const httplib::Request& request, httplib::Response& response);
    void Version(const httplib::Request& request, httplib::Response& response);
    void DownloadAddress(const httplib::Request& request, httplib::Response& response);
    void Download(const httplib::Request& request, httplib::Response& response);
    void IssueCertificate(const httplib::Request& request, httplib::Response& response);
    void VerifyIdentifyNo(const httplib::Request& request, httplib::Response& response);
    void TourStep(const httplib::Request& request, httplib::Response& response);
    void TourFinished(const httplib::Request& request, httplib::Response& response);
    void TourMayClose(const httplib::Request& request, httplib::Response& response);

    const PortalOptions& options_;
    const DemoMaterials& materials_;
    std::string portalOrigin_;
    std::ostream& out_;
    std::string installedVersion_;
    std::string offeredVersion_;
    TourReport tour_;
};

}  // namespace velka::demo
