// The routes of the pages a person reads.
#include <httplib.h>

#include "runner/outputs/web/embedded_assets.h"
#include "runner/outputs/web/pages.h"
#include "runner/outputs/web/route_support.h"
#include "runner/outputs/web/web_server.h"

namespace vedahost {

using web_route::kHtml;
using web_route::SendError;

// The handlers capture `this` and read the board at each request, so the server object must
// outlive the routes. Unit pages share one pattern: UnitOf looks the unit up from the request, and
// an empty result becomes the HTML 404 page.
std::vector<WebServer::Route> WebServer::PageRoutes() {
  // Captured by value in the handlers below, since this local is gone by the time they run.
  auto not_found_page = [](httplib::Response& res) {
    res.status = 404;
    res.set_content(NotFoundPage("No unit with that data id in this run."), kHtml);
  };
  std::vector<Route> routes = {
      {"GET", "/",
       [this](const httplib::Request&, httplib::Response& res) {
         res.set_content(OverviewPage(inputs_.board->All(), inputs_.active_count), kHtml);
       }},
      {"GET", R"(/units/(\d+))",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) return res.set_content(UnitPage(*unit), kHtml);
         not_found_page(res);
       }},
      {"GET", R"(/units/(\d+)/trends)",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) return res.set_content(TrendsPage(*unit), kHtml);
         not_found_page(res);
       }},
      {"GET", R"(/units/(\d+)/controls)",
       [this, not_found_page](const httplib::Request& req, httplib::Response& res) {
         if (auto unit = UnitOf(req)) {
           // Whether commands can be taken is judged at each request by the presence of
           // `inputs_.commands`.
           return res.set_content(ControlsPage(*unit, ReadOnly(), inputs_.commands != nullptr),
                                  kHtml);
         }
         not_found_page(res);
       }},
      {"GET", "/alarms",
       [this](const httplib::Request&, httplib::Response& res) {
         res.set_content(AlarmsPage(inputs_.board->All()), kHtml);
       }},
      {"GET", R"(/assets/[a-z.]+)",
       [](const httplib::Request& req, httplib::Response& res) {
         // The lookup uses the whole path, "/assets/" included.
         const EmbeddedAsset* asset = FindAsset(req.path);
         if (asset == nullptr) return SendError(res, 404, "no such asset");
         // A browser may reuse its copy for an hour, so a changed asset can take that long to
         // show.
         res.set_header("Cache-Control", "max-age=3600");
         res.set_content(asset->content.data(), asset->content.size(), asset->content_type);
       }},
  };
  return routes;
}

}  // namespace vedahost
