#include "station/http_server.hpp"

// The library is built without TLS and without compression: the page is plain HTTP on a line's
// own network, and its events are small.
#define CPPHTTPLIB_LISTEN_BACKLOG 64
#include <httplib.h>

#include <thread>
#include <vector>

#include "capture/sha256.hpp"
#include "platform/files.hpp"
#include "station/http_page_text.hpp"

namespace station {
namespace {

// The digest of the text between `open` and `close` in the page, as a policy's source.
std::string hash_source(const std::string& page, const std::string& open,
                        const std::string& close) {
    const auto start = page.find(open);
    const auto end = page.find(close, start);
    if (start == std::string::npos || end == std::string::npos) {
        return "'none'";
    }
    const std::string text = page.substr(start + open.size(), end - start - open.size());
    capture::Sha256 digest;
    digest.update(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const auto bytes = digest.finish();
    return "'sha256-" + base64(bytes.data(), bytes.size()) + "'";
}

void set_common_headers(httplib::Response& response) {
    response.set_header("Content-Security-Policy", content_security_policy());
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

void refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
    set_common_headers(response);
}

// A socket that no other may take while it is ours: the library's default on Linux
// (SO_REUSEPORT) would let a second station listen on the same port beside the first.
void listening_socket_options(socket_t sock) {
    int yes = 1;
#ifdef SO_EXCLUSIVEADDRUSE
    (void)::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes),
                       sizeof yes);
#else
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes);
#endif
}

std::string host_with_port(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

const std::string& page_html() {
    static const std::string page(HTTP_PAGE);
    return page;
}

const std::string& content_security_policy() {
    static const std::string policy =
        "default-src 'none'; script-src " + hash_source(page_html(), "<script>", "</script>") +
        "; style-src " + hash_source(page_html(), "<style>", "</style>") +
        "; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";
    return policy;
}

struct HttpServer::State {
    HttpSettings settings;
    EventHub& hub;
    httplib::Server server;
    int port = 0;
    std::jthread thread;

    State(HttpSettings given, EventHub& events) : settings(std::move(given)), hub(events) {}

    [[nodiscard]] bool allowed(const httplib::Request& request) const {
        if (settings.token) {
            return same_token(request.get_param_value("token"), *settings.token);
        }
        // Without a token the page is this host's alone; a name that the browser resolved to this
        // host for another site (DNS rebinding) is not one of these.
        const std::string host = request.get_header_value("Host");
        return host == host_with_port("127.0.0.1", port) ||
               host == host_with_port("localhost", port) || host == host_with_port("[::1]", port) ||
               host == host_with_port(settings.where.address, port);
    }

    void serve_events(httplib::Response& response) {
        std::shared_ptr<EventHub::Reader> reader = hub.join();
        if (!reader) {
            response.set_header("Retry-After", "5");
            refuse(response, 503, "Too many readers of the events; try again later.");
            return;
        }
        set_common_headers(response);
        auto first = std::make_shared<bool>(true);
        const auto keep_alive = settings.keep_alive;
        response.set_chunked_content_provider(
            "text/event-stream",
            [reader, first, keep_alive](std::size_t /*offset*/, httplib::DataSink& sink) {
                std::string text;
                if (*first) {
                    // At once: the reader knows it is in, and how soon to come back.
                    *first = false;
                    text = "retry: 2000\n\n";
                    return sink.write(text.data(), text.size());
                }
                std::vector<std::string> lines;
                switch (reader->next(lines, keep_alive)) {
                    case EventHub::Reader::Next::dropped:
                        return false;
                    case EventHub::Reader::Next::ended:
                        sink.done();
                        return true;
                    case EventHub::Reader::Next::idle:
                        text += ":\n\n";
                        break;
                    case EventHub::Reader::Next::events:
                        for (const auto& line : lines) {
                            text += "data: " + line + "\n\n";
                        }
                        break;
                }
                return sink.write(text.data(), text.size());
            });
    }

    void serve_log(httplib::Response& response) const {
        const auto content = platform::read_whole_file(settings.log_path);
        if (!content) {
            refuse(response, 404, "No log yet.");
            return;
        }
        response.set_content(*content, "text/csv; charset=utf-8");
        set_common_headers(response);
    }
};

HttpServer::HttpServer(HttpSettings settings, EventHub& hub)
    : state_(std::make_unique<State>(std::move(settings), hub)) {
    auto& server = state_->server;
    // Every event reader holds a thread for as long as it reads, so the pool has a thread for each
    // reader the hub admits and a few beside them: a refusal, the page and the log are always
    // served.
    server.new_task_queue = [] {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the library owns and deletes it
        return new httplib::ThreadPool(EVENT_READERS + HTTP_SPARE_THREADS);
    };
    server.set_socket_options(listening_socket_options);
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(state_->settings.write_timeout);
    server.set_payload_max_length(4096);
    State& state = *state_;
    server.set_pre_routing_handler(
        [&state](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "GET" && request.method != "HEAD") {
                response.set_header("Allow", "GET, HEAD");
                refuse(response, 405, "The page only reads.");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!state.allowed(request)) {
                refuse(response, 403,
                       "Forbidden: the address printed at the station's start has "
                       "the access token.");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    server.Get("/", [](const httplib::Request& /*request*/, httplib::Response& response) {
        response.set_content(page_html(), "text/html; charset=utf-8");
        set_common_headers(response);
    });
    server.Get("/events", [&state](const httplib::Request& /*request*/,
                                   httplib::Response& response) { state.serve_events(response); });
    server.Get("/log.csv", [&state](const httplib::Request& /*request*/,
                                    httplib::Response& response) { state.serve_log(response); });
    server.set_error_handler([](const httplib::Request& /*request*/, httplib::Response& response) {
        if (response.body.empty()) {
            refuse(response, response.status, response.status == 404 ? "Not found." : "Refused.");
        }
    });
}

HttpServer::~HttpServer() {
    stop();
}

std::string HttpServer::bind() {
    auto& where = state_->settings.where;
    const std::string shown = page_address(where);
    int port = 0;
    if (where.port == 0) {
        port = state_->server.bind_to_any_port(where.address);
    } else if (state_->server.bind_to_port(where.address, where.port)) {
        port = where.port;
    }
    if (port <= 0) {
        return "ERROR: Could not serve the page on " + shown.substr(7, shown.size() - 8) +
               ": the port is in use, or the address is not this host's";
    }
    state_->port = port;
    where.port = port;
    return {};
}

int HttpServer::port() const {
    return state_->port;
}

void HttpServer::start() {
    state_->thread = std::jthread([this] { (void)state_->server.listen_after_bind(); });
    // The socket listens from bind() on, so no request is lost meanwhile; stop() needs the loop
    // running to end it.
    while (!state_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpServer::stop() {
    state_->hub.close();
    if (state_->thread.joinable()) {
        // Each reader takes what waits for it, the summary last, before the server goes; one
        // that takes nothing is dropped by the write time-out.
        (void)state_->hub.wait_readers_gone(state_->settings.write_timeout +
                                            state_->settings.write_timeout);
        state_->server.stop();
        state_->thread.join();
    }
}

}  // namespace station
