// A zolk_station built without the web view (-DZOLK_STATION_WEB=OFF, as the
// static build of the real-driver stage is: Debian's cpp-httplib is a shared
// library only): --serve says so and the station does not start.
#include "web_server.h"

struct WebServer::Impl {};

WebServer::WebServer() = default;
WebServer::~WebServer() = default;

bool WebServer::Start(const WebOptions& /*options*/, const LiveBoard* /*live*/, std::string* pError)
{
    *pError = "this zolk_station is built without the web view (ZOLK_STATION_WEB=OFF): run --serve with a "
              "zolk_station built with it, beside a station or on its record";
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
