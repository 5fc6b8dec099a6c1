// A zolk_station built without the web view: the Windows form (no HTTP
// server library is built for it), and a Linux build with
// -DZOLK_STATION_WEB=OFF (as the static build of the real-driver stage is:
// Debian's cpp-httplib is a shared library only). --serve says so and the
// station does not start.
#include "station_form.h"
#include "web_server.h"

struct WebServer::Impl {};

WebServer::WebServer() = default;
WebServer::~WebServer() = default;

bool WebServer::Start(const WebOptions& /*options*/, const LiveBoard* /*live*/, std::string* pError)
{
    *pError = kNoWebView;
    return false;
}

void WebServer::Stop() {}

int WebServer::Port() const
{
    return 0;
}

std::string WebServer::Url() const
{
    return "";
}
