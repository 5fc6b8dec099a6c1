// The Windows form is built without an HTTP server library (Debian ships
// cpp-httplib for this system only): --serve says so and the station does
// not start.
#include "web_server.h"

struct WebServer::Impl {};

WebServer::WebServer() = default;
WebServer::~WebServer() = default;

bool WebServer::Start(const WebOptions& /*options*/, const LiveBoard* /*live*/, std::string* pError)
{
    *pError = "this zolk_station (Windows) has no web view: run --serve on a Linux PC, beside a station or on "
              "its record";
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
