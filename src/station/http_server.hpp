#pragma once
// The station's page over HTTP: `/` the page, `/events` the event stream as server-sent events,
// `/log.csv` the log. It only reads: nothing served starts, stops or changes anything.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "station/event_hub.hpp"
#include "station/http_access.hpp"

namespace station {

// Threads that serve everything but the event readers: the page, the log, and the refusals.
inline constexpr std::size_t HTTP_SPARE_THREADS = 4;

struct HttpSettings {
    HttpAddress where{};
    std::optional<std::string> token{};  // asked of every request when set
    std::string log_path{};
    // An event reader that is sent nothing for this long is sent a comment, so that a closed
    // connection is found out.
    std::chrono::milliseconds keep_alive{15000};
    // A reader that takes nothing for this long is dropped (as is one that falls too far behind).
    std::chrono::seconds write_timeout{5};
};

class HttpServer {
public:
    HttpServer(HttpSettings settings, EventHub& hub);
    ~HttpServer();  // stops it
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Takes the address and port; the "ERROR: " line when it cannot (the port in use, an address
    // not of this host), else empty.
    std::string bind();
    // The port taken (the one chosen when asked for any).
    [[nodiscard]] int port() const;
    // Serves from a thread of its own until stop().
    void start();
    // Closes the hub and stops serving once every event reader has taken what waits for it (the
    // summary last), or after twice the write time-out for a reader that takes nothing.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The page, as served.
const std::string& page_html();
// The Content-Security-Policy that every answer carries: the page's own script and style, and
// nothing from anywhere else.
const std::string& content_security_policy();

}  // namespace station
