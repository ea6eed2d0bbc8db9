// The station's page served by the Windows program under wine, read from this side with a plain
// HTTP client: the page itself, and its events from the state of every slot to the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "free_port.hpp"
#include "platform/files.hpp"
#include "station/http_server.hpp"
#include "station/station.hpp"
#include "wine_support.hpp"

namespace {

using namespace winesupport;  // NOLINT(google-build-using-namespace)
using testing::HasSubstr;

TEST(StationPage, IsServedUnderWineWithItsEvents) {
    const auto text =
        platform::read_whole_file(std::string(DRAVIK_SOURCE_DIR) + "/tests/browser/page-desk.json");
    ASSERT_TRUE(text);
    const sim::Scenario scenario = sim::parse_scenario(*text);
    sim::WineDesk wine(scenario);
    ASSERT_EQ(wine.held.size(), 3U);  // the units in their bootloader wait mid-image
    const int port = sim::free_loopback_port();
    ASSERT_GT(port, 0);

    sim::WineResult windows{};
    std::jthread station([&] {
        windows = wine.run((DESK_DIR / "dravik-fwupdate-station.exe").string(),
                           {"--once", "--json", "--http", "127.0.0.1:" + std::to_string(port)});
    });

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    // Wine takes its time to start: the page is asked for until it comes (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    auto page = client.Get("/");
    while (!page && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page = client.Get("/");
    }
    ASSERT_TRUE(page) << "the Windows station never served its page";
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, station::page_html());
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              station::content_security_policy());

    // The events: the state so far (the held units writing), then, once they are let go, every
    // event to the summary, and the stream's end.
    std::string received;
    bool released = false;
    const auto events = client.Get("/events", [&](const char* data, std::size_t size) {
        received.append(data, size);
        if (!released && received.find(R"("serial":"SOL0102","kind":"Solmere BL","percent")") !=
                             std::string::npos) {
            released = true;
            for (const auto& device : wine.held) {
                wine.desk.boot.release_answers(device);
            }
        }
        return true;
    });
    station.join();
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 200);
    EXPECT_TRUE(released) << received;
    EXPECT_FALSE(windows.killed) << "the station hung";
    EXPECT_EQ(windows.status, station::SOME_UNIT_FAILED);
    // Every event read is one that standard output printed, and the last is the summary.
    std::vector<std::string> read;
    for (std::size_t at = received.find("data: "); at != std::string::npos;
         at = received.find("data: ", at + 1)) {
        read.push_back(received.substr(at + 6, received.find("\n\n", at) - at - 6));
    }
    ASSERT_FALSE(read.empty());
    for (const auto& event : read) {
        EXPECT_THAT(windows.output, HasSubstr(event + "\r\n"));
    }
    EXPECT_THAT(read.back(), HasSubstr(R"("event":"summary")"));
}

}  // namespace
