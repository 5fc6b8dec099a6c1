// The web view: a small read-only web server in the station process (or on
// its own, a viewer of a record) with the line's live page, each board's
// page found by its serial number, and the export of a time range's boards.
// It runs on threads of its own: requests read this station's slots from
// the snapshot the loop publishes and the record through a read-only
// connection of their own, so a slow client or a slow record never holds up
// the loop.
#pragma once

#include <memory>
#include <string>

#include "live.h"

struct WebOptions {
    std::string host = "127.0.0.1";  // the address to listen on
    int port = 0;                    // 0: any free port
    std::string record;              // a SQLite file or a postgresql:// connection string
    std::string shownRecord;         // the record as the pages name it (no password)
    int threads = 4;                 // requests served at once
    int queued = 16;                 // connections waiting beyond those; more get 503
};

class WebServer {
public:
    WebServer();
    ~WebServer();  // stops the server
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // live: this station's slots, or null for a viewer with no slots.
    // Listens before it returns; false with the reason when it cannot.
    bool Start(const WebOptions& options, const LiveBoard* live, std::string* pError);
    void Stop();
    // The port it listens on (the one chosen when 0 was asked for).
    int Port() const;
    // "http://127.0.0.1:8080/"
    std::string Url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
