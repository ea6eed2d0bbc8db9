// The station's page: who may read it, the state a late reader gets, the bound on readers, a
// reader that stops reading, and the server's answers, with a plain HTTP client on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootlink/info.hpp"
#include "desk_support.hpp"
#include "free_port.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "station/event_hub.hpp"
#include "station/events.hpp"
#include "station/http_access.hpp"
#include "station/http_server.hpp"

namespace {

using station::EventHub;
using station::HttpAddress;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using namespace std::chrono_literals;

// A wait for something another thread does: generous, so that a loaded machine never fails it.
constexpr auto PATIENCE = 60s;

// Polls the condition in the caller's own thread and tests it before the clock, so it runs at
// least once even on a very slow machine. A condition may have side effects: the test of bounded
// readers publishes an event at each try.
template <typename Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Builds the JSON by plain joining, with nothing escaped. The rest goes in just before the closing
// brace, so it must be empty or begin with a comma: "seen" and "1-1" give
// {"event":"seen","serial":"S1-1","kind":"Dravik BL","slot":"1-1"}.
std::string unit_event(const std::string& event, const std::string& slot,
                       const std::string& rest = "") {
    return R"({"event":")" + event + R"(","serial":"S)" + slot +
           R"(","kind":"Dravik BL","slot":")" + slot + "\"" + rest + "}";
}

// A unit's event handed to the hub as the station hands it: its text, its name and its slot.
void publish_unit(station::EventHub& hub, const std::string& event, const std::string& slot,
                  const std::string& rest = "") {
    // The third argument is the key under which the hub groups events. It has the form slot_key
    // gives for a unit with a slot, such as "slot A1"; the station's own events are published
    // without one.
    hub.publish(unit_event(event, slot, rest), event, "slot " + slot);
}

// ---- who may read it -------------------------------------------------------------------------

TEST(HttpAccess, AddressesAreReadAsGiven) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, int>> expected;
    };
    const std::vector<Case> cases = {
        {"8080", std::pair{std::string("127.0.0.1"), 8080}},
        {"0", std::pair{std::string("127.0.0.1"), 0}},
        {"0.0.0.0:80", std::pair{std::string("0.0.0.0"), 80}},
        {"192.168.1.20:65535", std::pair{std::string("192.168.1.20"), 65535}},
        {"[::1]:8080", std::pair{std::string("::1"), 8080}},
        {"[::]:8080", std::pair{std::string("::"), 8080}},
        {"station.local:8080", std::pair{std::string("station.local"), 8080}},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"080800", std::nullopt},
        {"-1", std::nullopt},
        {"http", std::nullopt},
        {":8080", std::nullopt},
        {"::1:8080", std::nullopt},
        {"[]:8080", std::nullopt},
        {"[::1]8080", std::nullopt},
        {"host:", std::nullopt},
        {"a/b:8080", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = station::parse_http_address(c.text);
        // This must be an ASSERT: when only one side has a value, going on would read an empty
        // optional below.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->address, c.expected->first) << c.text;
            EXPECT_EQ(parsed->port, c.expected->second) << c.text;
        }
    }
    EXPECT_TRUE(station::is_loopback("127.0.0.1"));
    EXPECT_TRUE(station::is_loopback("::1"));
    EXPECT_FALSE(station::is_loopback("0.0.0.0"));
    EXPECT_FALSE(station::is_loopback("localhost.example"));
    EXPECT_TRUE(station::is_loopback("127.1.2.3"));
    // A name is resolved by the server, and may lead anywhere: it needs the token.
    for (const char* named : {"127.foo.example", "127.0.0.1.example", "127.0.0", "127.0.0.256",
                              "127..0.1", "1270.0.0.1"}) {
        EXPECT_FALSE(station::is_loopback(named)) << named;
    }
    // An IPv6 address gets its brackets back in the URL, and the port is written even when it is
    // 80, the default for http.
    EXPECT_EQ(station::page_address({"::1", 80}), "http://[::1]:80/");
    EXPECT_EQ(station::page_address({"10.0.0.2", 8080}), "http://10.0.0.2:8080/");
    // The token file lies in the log's folder. A log name without a folder gives the bare token
    // name, so the file is then relative to the working directory.
    EXPECT_EQ(station::default_token_path("logs/run.csv"),
              std::string("logs/") + station::HTTP_TOKEN_NAME);
    EXPECT_EQ(station::default_token_path("run.csv"), station::HTTP_TOKEN_NAME);
}

TEST(HttpAccess, TokensMatchOnlyWhole) {
    const std::string token = station::make_token();
    // The length is part of the contract: the cut and lengthened tokens below, and the station
    // test that takes 64 characters from the token file, depend on it.
    ASSERT_EQ(token.size(), 64U);
    EXPECT_NE(token, station::make_token());
    EXPECT_TRUE(station::same_token(token, token));
    // Near misses: nothing, one character short, one too many, the right length with other text,
    // and a change in the last character alone. The last case picks "b" when the token ends in "a"
    // and "a" otherwise, so it is sure to differ.
    for (const std::string& other :
         {std::string(), token.substr(0, 63), token + "0", std::string(64, '0'),
          token.substr(0, 63) + (token.back() == 'a' ? "b" : "a")}) {
        EXPECT_FALSE(station::same_token(other, token)) << other;
    }
    // Two empty texts are equal yet do not match, so a token that was left empty cannot be met by
    // a request that gives none.
    EXPECT_FALSE(station::same_token("", ""));
}

TEST(HttpAccess, Base64AsPoliciesWriteHashes) {
    // One, two and three bytes show the three paddings: "==", "=" and none. The bytes ff fe split
    // into the six-bit values 63, 63 and 56, hence "//4=": this fails if bytes are taken as
    // signed, or if the URL alphabet with "_" is used.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(
            station::base64(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
            encoded);
    }
}

// Gives each test an empty folder of its own. The process number and the test's name are in the
// folder's name, so tests run side by side in several processes do not meet.
class TokenFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("dravik-token-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and a later process may get the same
        // number, so leftovers are cleared before the folder is made.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // Only the name is set here. The file does not exist until a test makes it, which is what
        // lets the first load take the path that creates it.
        path_ = (folder_ / "station.token").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(TokenFile, IsMadeOnceForItsOwnerAloneAndKept) {
    // The umask belongs to the whole process. It is put back before the first ASSERT, since a
    // failing ASSERT leaves the test at once and would leave the mask at 0 for the tests after it.
    const mode_t before = ::umask(0);  // a careless umask must not widen the file
    const auto made = station::load_or_make_token(path_);
    ::umask(before);
    ASSERT_TRUE(made.token) << made.failure;
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the nine permission
    // bits.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    const auto again = station::load_or_make_token(path_);
    ASSERT_TRUE(again.token) << again.failure;
    EXPECT_EQ(*again.token, *made.token);  // a tablet's bookmark survives a restart
}

TEST_F(TokenFile, ThatOthersMayReadOrThatHoldsNoTokenIsRefused) {
    // A good token is made first, so the mode changed on the next line is the only thing wrong
    // with the file at the second load.
    ASSERT_TRUE(station::load_or_make_token(path_).token);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    const auto shared = station::load_or_make_token(path_);
    EXPECT_FALSE(shared.token);
    EXPECT_EQ(shared.failure, "ERROR: The access token file cannot be used: " + path_ +
                                  ": others may read or change it");

    const std::string junk = (folder_ / "junk.token").string();
    // The file is made private so that the load gets past the check on permissions and fails on
    // the contents. An empty string from create_private_file means success.
    ASSERT_EQ(platform::create_private_file(junk, "short\n"), "");
    const auto refused = station::load_or_make_token(junk);
    EXPECT_FALSE(refused.token);
    EXPECT_EQ(refused.failure, "ERROR: The access token file holds no token: " + junk);

    // The folder "no" does not exist, and the loader is expected to report that rather than create
    // it.
    const auto nowhere = station::load_or_make_token((folder_ / "no" / "such.token").string());
    EXPECT_FALSE(nowhere.token);
    EXPECT_THAT(nowhere.failure, StartsWith("ERROR: The access token file cannot be made: "));

    // A link in the token's place is never followed, to read or to write.
    const std::string link = (folder_ / "link.token").string();
    std::filesystem::create_symlink(path_, link);
    EXPECT_FALSE(station::load_or_make_token(link).token);
}

// ---- the state a late reader gets, and the bound on readers -----------------------------------

std::vector<std::string> take_all(EventHub::Reader& reader) {
    // With a wait of zero this takes only what is already queued. The result of next() is ignored,
    // so an empty list does not tell an idle reader from one that was dropped.
    std::vector<std::string> lines;
    (void)reader.next(lines, 0ms);
    return lines;
}

TEST(EventHub, ALateReaderGetsTheStateOfEverySlotThenWhatComes) {
    EventHub hub;
    const std::string start = R"({"event":"start","version":"1"})";
    hub.publish(start, "start");
    publish_unit(hub, "seen", "1-1");
    publish_unit(hub, "started", "1-1");
    publish_unit(hub, "seen", "1-2");
    publish_unit(hub, "started", "1-2");
    // Five progress events, 10 to 50. For a reader who joins later each replaces the one before,
    // so only the 50 is left in the slot's story.
    for (int percent = 10; percent <= 50; percent += 10) {
        publish_unit(hub, "progress", "1-1", R"(,"percent":)" + std::to_string(percent));
    }
    publish_unit(hub, "failed", "1-2", R"(,"reason":"ERROR: x","seconds":1.5)");
    // Eleven events were published before this join, and seven are handed over: the start, three
    // for slot 1-1 and three for slot 1-2.
    const auto reader = hub.join();
    ASSERT_TRUE(reader);
    // The start, then each slot's run with only its last progress.
    EXPECT_EQ(take_all(*reader),
              (std::vector<std::string>{
                  start, unit_event("seen", "1-1"), unit_event("started", "1-1"),
                  unit_event("progress", "1-1", R"(,"percent":50)"), unit_event("seen", "1-2"),
                  unit_event("started", "1-2"),
                  unit_event("failed", "1-2", R"(,"reason":"ERROR: x","seconds":1.5)")}));

    // A unit seen again in its slot starts the slot's story again; the summary comes last.
    publish_unit(hub, "seen", "1-2");
    const std::string summary = R"({"event":"summary","updated":0,"failed":1})";
    hub.publish(summary, "summary");
    // The reader had emptied its queue, so it now gets just the two new events. The state is given
    // once, at the join, and not repeated.
    EXPECT_EQ(take_all(*reader), (std::vector<std::string>{unit_event("seen", "1-2"), summary}));
    // The new "seen" removed the "started" and "failed" of slot 1-2 and left slot 1-1 alone. The
    // start and the summary are both published without a key, yet one stands before the slots and
    // the other after them.
    EXPECT_EQ(hub.state(), (std::vector<std::string>{
                               start, unit_event("seen", "1-1"), unit_event("started", "1-1"),
                               unit_event("progress", "1-1", R"(,"percent":50)"),
                               unit_event("seen", "1-2"), summary}));
}

TEST(EventHub, EachPlaceKeepsItsOwnStoryAndTheStationItsLastOfEachEvent) {
    EventHub hub;
    // One serial under two kinds: these are two units, and a key made of the serial alone would
    // let the second "seen" wipe out the first unit's story.
    const std::string a = R"({"event":"seen","serial":"X","kind":"Dravik USB"})";
    const std::string b = R"({"event":"seen","serial":"X","kind":"Solmere USB"})";
    const std::string a_started = R"({"event":"started","serial":"X","kind":"Dravik USB"})";
    const std::string failing = R"({"event":"log_failing","kept":1})";
    const std::string failing_more = R"({"event":"log_failing","kept":2})";
    hub.publish(a, "seen", "unit X\nDravik USB");
    hub.publish(failing, "log_failing");
    hub.publish(b, "seen", "unit X\nSolmere USB");
    hub.publish(a_started, "started", "unit X\nDravik USB");
    hub.publish(failing_more, "log_failing");
    // The state is ordered by place, not by time. The later log_failing replaces the earlier one
    // and stands before the units, and a_started follows a although b was published between them.
    EXPECT_EQ(hub.state(), (std::vector<std::string>{failing_more, a, a_started, b}));
}

// Where an event belongs: its slot, else its unit's serial and kind, none for the station's own.
TEST(EventHub, AnEventsPlaceIsItsSlotElseItsSerialAndKind) {
    const station::Unit named{.serial = "X", .kind = "Dravik USB", .slot = "A1"};
    const station::Unit unnamed{.serial = "X", .kind = "Dravik USB"};
    // For log_failing the kind of event decides: it is the station's own even when a named unit
    // comes with it, so its key is empty.
    const std::vector<std::pair<station::Event, std::string>> cases{
        {{.kind = station::EventKind::progress, .unit = named}, "slot A1"},
        {{.kind = station::EventKind::seen, .unit = unnamed}, "unit X\nDravik USB"},
        {{.kind = station::EventKind::log_failing, .unit = named}, ""},
        {{.kind = station::EventKind::records_sent}, ""},
    };
    for (const auto& [event, key] : cases) {
        EXPECT_EQ(station::slot_key(event), key) << station::event_name(event.kind);
    }
}

TEST(EventHub, ReadersAreBoundedAndAFullQueueDropsOnlyItsReader) {
    // Room for two readers, each with a queue of three events.
    EventHub hub(2, 3);
    auto first = hub.join();
    auto second = hub.join();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(hub.join());  // the next one is refused
    EXPECT_EQ(hub.readers(), 2U);

    // Fills both queues exactly. A reader's queue keeps each progress event, unlike the state,
    // which keeps the last: the second reader therefore takes three lines.
    for (int i = 0; i < 3; ++i) {
        publish_unit(hub, "progress", "1-1", R"(,"percent":)" + std::to_string(i));
    }
    EXPECT_EQ(take_all(*second).size(), 3U);  // the second keeps up
    // The fourth event finds the first reader's queue full and the second's empty, so only the
    // first is dropped.
    publish_unit(hub, "progress", "1-1", R"(,"percent":3)");
    std::vector<std::string> lines;
    EXPECT_EQ(first->next(lines, 0ms), EventHub::Reader::Next::dropped);
    // A dropped reader gets none of the three events that were still queued for it, so it cannot
    // take a broken sequence for a whole one.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(hub.dropped(), 1U);
    EXPECT_EQ(second->next(lines, 0ms), EventHub::Reader::Next::events);
    EXPECT_EQ(lines.size(), 1U);

    // A dropped reader counts until it goes: its thread is still serving it.
    EXPECT_FALSE(hub.join());
    // Destroying the reader is what gives its place back. The join on the last line succeeds for
    // that reason, and its own reader leaves again at the end of the statement.
    first.reset();
    EXPECT_EQ(hub.readers(), 1U);
    EXPECT_TRUE(hub.join());
}

TEST(EventHub, AReaderWaitsThenEndsWithTheStation) {
    EventHub hub;
    auto reader = hub.join();
    ASSERT_TRUE(reader);
    std::vector<std::string> lines;
    // Nothing was published and the hub is open, so a short wait ends as idle. Idle is not an end:
    // the same reader goes on to receive events below.
    EXPECT_EQ(reader->next(lines, 1ms), EventHub::Reader::Next::idle);
    // The thread uses the hub by reference. It is declared after the hub, so it is joined before
    // the hub is destroyed, even when the test leaves early.
    std::jthread producer([&] {
        publish_unit(hub, "seen", "2");
        hub.close();
    });
    std::vector<std::string> all;
    EventHub::Reader::Next next{};
    // The close may come before the reader has taken the event. Closing must not lose what is
    // queued, so the loop reads on until the answer is something other than events, and the event
    // must be in the list by then.
    do {
        next = reader->next(all, PATIENCE);
    } while (next == EventHub::Reader::Next::events);
    EXPECT_EQ(next, EventHub::Reader::Next::ended);
    EXPECT_EQ(all, std::vector<std::string>{unit_event("seen", "2")});
}

// ---- the server, with a plain HTTP client ----------------------------------------------------

// A raw connection, for what a library client hides: a reader that stops reading, headers as sent.
class RawClient {
public:
    // A failed connection does not stop the constructor; it is remembered in connected_, and the
    // first send then returns false, which the calling test asserts.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // MSG_NOSIGNAL matters because the server may already have closed the connection: without it
    // the write would raise SIGPIPE and end the whole test program. A send that takes only part of
    // the text counts as a failure.
    bool send_text(const std::string& text) {
        return connected_ && ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(text.size());
    }
    // The Host line is needed: on loopback the server refuses a request whose host name is not one
    // of its own.
    bool get(const std::string& target, int port) {
        return send_text("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\n\r\n");
    }
    // Reads until `text` has come after the text last found (or the connection ends, or the
    // patience runs out).
    bool read_until(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + PATIENCE;
        for (;;) {
            // Only what came since it was last looked for, and the text's length before it.
            if (const auto at = received_.find(text, searched_); at != std::string::npos) {
                searched_ = at + text.size();
                return true;
            }
            searched_ = received_.size() < text.size() ? 0 : received_.size() - text.size();
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            // Waits at most a tenth of a second at a time, so the deadline above is looked at
            // again even when the server sends nothing.
            pollfd ready{fd_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return received_.find(text, searched_) != std::string::npos;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Whether the server has closed the connection (read to its end).
    bool closed_by_server() {
        // What was sent before the close is still waiting in the socket, and the end shows only
        // after it, so the data is read and thrown away here and does not reach received_. A reset
        // connection counts as closed too.
        const auto until = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{fd_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
        return false;
    }
    [[nodiscard]] const std::string& received() const { return received_; }

private:
    // Closes the socket when the client is destroyed. Tests use this to make a reader leave.
    platform::UniqueFd fd_;
    bool connected_ = false;
    std::string received_;
    std::size_t searched_ = 0;
};

// Runs a real server on a port the system picks, fed by hub_. Starting is left to each test, not
// done in SetUp, so that a test can publish events first or choose a token and a write timeout.
class HttpServerTest : public testing::Test {
protected:
    // The order is fixed: bind() reports a failure as text, start() serves, and only then is the
    // port read. A failing ASSERT leaves this helper but not the test that called it, which would
    // then go on with port_ at 0.
    void start(std::optional<std::string> token = std::nullopt,
               std::chrono::seconds write_timeout = 5s) {
        station::HttpSettings settings;
        settings.where = {"127.0.0.1", 0};
        settings.token = std::move(token);
        settings.log_path = log_path_;
        settings.write_timeout = write_timeout;
        server_ = std::make_unique<station::HttpServer>(settings, hub_);
        ASSERT_EQ(server_->bind(), "");
        server_->start();
        port_ = server_->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The server goes first, while the hub it serves from and the log it reads are still
        // there. Removing a log that no test wrote is not an error.
        server_.reset();
        std::filesystem::remove(log_path_);
    }
    // Each call makes a new client with its own connection. The long read timeout keeps a loaded
    // machine from failing a test.
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        return client;
    }

    // Only a name: the file is missing until a test writes it, and /log.csv answers 404 until
    // then.
    std::string log_path_ = (std::filesystem::temp_directory_path() /
                             ("dravik-http-log-" + std::to_string(::getpid()) + ".csv"))
                                .string();
    // Declared before the server, so it is destroyed after it.
    EventHub hub_;
    std::unique_ptr<station::HttpServer> server_;
    int port_ = 0;
};

TEST_F(HttpServerTest, ThePageComesWholeWithARestrictivePolicy) {
    start();
    auto result = client().Get("/");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = result->get_header_value("Content-Security-Policy");
    EXPECT_THAT(policy, StartsWith("default-src 'none'; script-src 'sha256-"));
    EXPECT_THAT(policy, HasSubstr("connect-src 'self'"));
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    // Rules out 'unsafe-inline' and 'unsafe-eval', either of which would weaken the hashes checked
    // above.
    EXPECT_THAT(policy, Not(HasSubstr("unsafe")));
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(result->body, station::page_html());
    // Nothing fetched from anywhere else, and unit texts never parsed as markup.
    EXPECT_THAT(result->body, Not(HasSubstr("src=")));
    EXPECT_THAT(result->body, Not(HasSubstr("innerHTML")));
    EXPECT_THAT(result->body, Not(HasSubstr("insertAdjacentHTML")));

    // The policy's hashes are those of the page's own script and style: a changed page that
    // kept an old hash would run nothing.
    EXPECT_EQ(station::content_security_policy(), policy);
    // The tags are searched for without attributes, and a second opening tag is a failure: another
    // inline block would need its own hash in the policy or the browser would not run or apply it.
    for (const auto& [open, close] :
         {std::pair{"<script>", "</script>"}, std::pair{"<style>", "</style>"}}) {
        const auto& page = station::page_html();
        const auto from = page.find(open);
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(page.find(open, from + 1), std::string::npos) << "one " << open << " only";
        EXPECT_NE(page.find(close, from), std::string::npos);
    }
}

TEST_F(HttpServerTest, ItOnlyReadsAndAnswersOnlyItsOwnNames) {
    start();
    auto cli = client();
    // /events exists for GET, so 405 is about the method, while the unknown path below gets 404.
    // Both answers must carry the policy, as error pages are shown by the browser too.
    const auto post = cli.Post("/events", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_FALSE(post->get_header_value("Content-Security-Policy").empty());
    const auto missing = cli.Get("/admin");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->get_header_value("Content-Security-Policy").empty());
}

TEST_F(HttpServerTest, OnLoopbackAnotherHostNameIsRefused) {
    start();
    // A page of another site whose name was made to point here (DNS rebinding).
    RawClient rebound(port_);
    ASSERT_TRUE(rebound.send_text(
        "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) + "\r\n\r\n"));
    ASSERT_TRUE(rebound.read_until("\r\n\r\n"));
    EXPECT_THAT(rebound.received(), StartsWith("HTTP/1.1 403 "));
    // The counterpart of the refusal: without these two names, a server that turned everybody away
    // would pass. Each gets a connection of its own, so received() begins with its answer.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        RawClient own(port_);
        ASSERT_TRUE(own.send_text("GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port_) +
                                  "\r\n\r\n"));
        ASSERT_TRUE(own.read_until("\r\n\r\n"));
        EXPECT_THAT(own.received(), StartsWith("HTTP/1.1 200 ")) << host;
    }
}

TEST_F(HttpServerTest, WithATokenEveryNameAsksForIt) {
    const std::string token = station::make_token();
    start(token);
    // The log exists before the refusals are tried, so a 403 for /log.csv comes from the token and
    // not from a missing file.
    std::ofstream(log_path_) << "time,serial\n";
    auto cli = client();
    for (const std::string path : {"/", "/events", "/log.csv"}) {
        // Five wrong ways for each of three paths: no token, an empty one, one character short,
        // one too many, and the right token under another name.
        for (const std::string& given :
             {std::string(), std::string("?token="), "?token=" + token.substr(1),
              "?token=" + token + "0", "?other=" + token}) {
            const auto refused = cli.Get(path + given);
            ASSERT_TRUE(refused) << path << given;
            EXPECT_EQ(refused->status, 403) << path << given;
            EXPECT_FALSE(refused->get_header_value("Content-Security-Policy").empty());
        }
    }
    const auto page = cli.Get("/?token=" + token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const auto log = cli.Get("/log.csv?token=" + token);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(log->body, "time,serial\n");
    EXPECT_EQ(log->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    // Ends the event stream beforehand. With the hub open, /events would go on, and a plain Get,
    // which waits for the whole body, would hang until its read timeout.
    hub_.close();
    const auto events = cli.Get("/events?token=" + token);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 200);
}

TEST_F(HttpServerTest, TheLogIsServedAsItIsNow) {
    start();
    auto cli = client();
    const auto none = cli.Get("/log.csv");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    // The stream is a temporary, so the file is flushed and closed at the end of this line, before
    // the request. The server is not restarted in between, which shows that it opens the log for
    // each request.
    std::ofstream(log_path_) << "time,serial\n2026-12-18T05:00:00Z,\"a,b\"\n";
    const auto log = cli.Get("/log.csv");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(log->body, "time,serial\n2026-12-18T05:00:00Z,\"a,b\"\n");
}

TEST_F(HttpServerTest, ANewReaderGetsTheStateOfEverySlotThenTheEvents) {
    // Published before the server even starts, so the reader below can have these events only from
    // the hub's state.
    publish_unit(hub_, "seen", "1-1");
    publish_unit(hub_, "started", "1-1");
    publish_unit(hub_, "progress", "1-1", R"(,"percent":40)");
    start();
    RawClient reader(port_);
    ASSERT_TRUE(reader.get("/events", port_));
    ASSERT_TRUE(reader.read_until(R"("percent":40})"
                                  "\n\n"));
    // A reference to the client's own buffer, which later reads extend at the end.
    const std::string& head = reader.received();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream\r\n"));
    EXPECT_THAT(head, HasSubstr("Content-Security-Policy: default-src 'none'"));
    EXPECT_THAT(head, HasSubstr("retry: 2000\n\n"));
    // Each event is one "data: " line followed by an empty line, the form in which a browser's
    // EventSource takes it as one message.
    const auto first = head.find("data: " + unit_event("seen", "1-1") + "\n\n");
    const auto second = head.find("data: " + unit_event("started", "1-1") + "\n\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);

    publish_unit(hub_, "finished", "1-1", R"(,"build":"0x1","seconds":2.0})");
    ASSERT_TRUE(reader.read_until(R"("seconds":2.0})"));
    // The station ends: the stream ends, whole.
    hub_.close();
    // This is the empty last chunk of a chunked HTTP answer. It tells a stream that was finished
    // properly from a connection that was merely cut.
    ASSERT_TRUE(reader.read_until("\r\n0\r\n\r\n"));
}

TEST_F(HttpServerTest, ReadersAreBoundedAndTheNextIsRefused) {
    start();
    std::vector<std::unique_ptr<RawClient>> readers;
    for (std::size_t i = 0; i < station::EVENT_READERS; ++i) {
        readers.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(readers.back()->get("/events", port_));
        // Waiting for the first line of the stream proves that this reader has its place before
        // the next one asks, so the one refused below is certain to be the one too many.
        ASSERT_TRUE(readers.back()->read_until("retry: 2000")) << i;
    }
    // Guards the constant itself: the loop above would pass with any number of places, but fewer
    // than ten fails here.
    EXPECT_GE(hub_.readers(), 10U);
    RawClient refused(port_);
    ASSERT_TRUE(refused.get("/events", port_));
    ASSERT_TRUE(refused.read_until("\r\n\r\n"));
    EXPECT_THAT(refused.received(), StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(refused.received(), HasSubstr("Retry-After: 5\r\n"));
    // The page and the log are still served while every reader's place is taken.
    const auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Every reader has each event; one that leaves frees its place.
    publish_unit(hub_, "seen", "9");
    for (auto& reader : readers) {
        EXPECT_TRUE(reader->read_until(unit_event("seen", "9")));
    }
    // Destroys the client and so closes its socket. The server is not told in any other way.
    readers.pop_back();
    // One event may not be enough, as a first write to a closed connection can still succeed, so
    // an event is published at each try. They have no key and share one name, so the state keeps
    // only the last.
    ASSERT_TRUE(eventually([&] {
        hub_.publish(R"({"event":"tick"})", "tick");  // a write finds the closed connection
        return hub_.readers() < station::EVENT_READERS;
    }));
    RawClient admitted(port_);
    ASSERT_TRUE(admitted.get("/events", port_));
    // This reader joined after slot 9's event was published, so it gets it from the state.
    ASSERT_TRUE(admitted.read_until(unit_event("seen", "9")));
    EXPECT_THAT(admitted.received(), StartsWith("HTTP/1.1 200 "));
}

TEST_F(HttpServerTest, AReaderThatStopsReadingIsDroppedAndNeverHoldsThePublisher) {
    // A shorter write timeout than the usual five seconds, so a server thread stuck on the stalled
    // reader gives up sooner.
    start(std::nullopt, 2s);
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.get("/events", port_));
    // The stalled reader must be counted before the second asks, so that each of the two counts
    // stands for a known connection.
    ASSERT_TRUE(eventually([&] { return hub_.readers() == 1; }));
    RawClient reading(port_);
    ASSERT_TRUE(reading.get("/events", port_));
    ASSERT_TRUE(eventually([&] { return hub_.readers() == 2; }));

    // Far more than a reader's queue and the sockets' buffers hold, in rounds that the reader
    // that reads takes whole before the next: only the stalled one falls behind.
    const std::string padding(900, 'x');
    // Sixteen rounds of a quarter queue make four full queues, at more than 900 bytes an event,
    // plus one marker event a round.
    constexpr std::size_t ROUNDS = 16;
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        // A quarter of the queue at a time leaves room to spare for the reader that reads: it has
        // taken everything up to the marker before more is sent.
        for (std::size_t i = 0; i < station::READER_QUEUE_EVENTS / 4; ++i) {
            publish_unit(hub_, "progress", "1-1", R"(,"pad":")" + padding + "\"");
        }
        // The closing quote belongs to the marker: without it, round 1 would also match rounds 10
        // to 15.
        const std::string marker = R"("round":")" + std::to_string(round) + "\"";
        publish_unit(hub_, "progress", "1-1", "," + marker);
        ASSERT_TRUE(reading.read_until(marker)) << round;
    }
    // The stalled reader's connection is closed (its queue overflowed, or a write to it timed
    // out) and its place freed.
    EXPECT_TRUE(stalled.closed_by_server());
    // Down to one, not to none: the reader that kept up still has its place.
    EXPECT_TRUE(eventually([&] { return hub_.readers() == 1; }));
}

TEST_F(HttpServerTest, APortInUseIsOneClearLine) {
    start();
    station::HttpSettings settings;
    // The port the first server really got, so the clash is certain.
    settings.where = {"127.0.0.1", port_};
    EventHub other_hub;
    station::HttpServer second(settings, other_hub);
    EXPECT_EQ(second.bind(),
              "ERROR: Could not serve the page on 127.0.0.1:" + std::to_string(port_) +
                  ": the port is in use, or the address is not this host's");
    // The first goes on serving.
    const auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    settings.where = {"192.0.2.1", 8080};  // not this host's
    station::HttpServer elsewhere(settings, other_hub);
    EXPECT_THAT(elsewhere.bind(), StartsWith("ERROR: Could not serve the page on 192.0.2.1:8080"));
}

// ---- the station serving its page ------------------------------------------------------------

namespace station_page {

using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;

TEST(StationPage, APortInUseEndsTheStationAtItsStartWithOneLine) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 70000);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    // Another program holds the port.
    const platform::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so the system picks a free one, and getsockname below tells which. A
    // fixed number could clash with something on the machine.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other.get(), 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // The failure must be the only line: with --json too it is plain text, and no event is printed
    // before it.
    const auto result = run.run_station({"--once", "--json", "--http", "127.0.0.1:" + port});

    EXPECT_EQ(result.status, platform::FAILURE_STATUS);
    EXPECT_EQ(result.lines,
              std::vector<std::string>{"ERROR: Could not serve the page on 127.0.0.1:" + port +
                                       ": the port is in use, or the address is not this host's"});
    EXPECT_TRUE(run.desk.boot.record(device).requests.empty());  // no unit touched
}

TEST(StationPage, AReaderMidRunGetsTheSameEventsAsStandardOutputBehindItsToken) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 70000);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    // Holds the run open until the reader has joined. Without it a run with --once could finish
    // before the reader connects.
    run.desk.boot.withhold_answers(device, bootlink::MESSAGE_FW_DATA,
                                   2);  // the unit waits mid-image
    // Chosen beforehand, because the reader's thread must know the port without hearing it from
    // the station.
    const int port = sim::free_loopback_port();
    ASSERT_GT(port, 0);

    std::string received;
    int forbidden = 0;
    // The reader needs a thread of its own, since run_station returns only when the run is over.
    // An ASSERT that fails in here leaves just this function, not the test.
    std::jthread reader([&] {
        ASSERT_TRUE(run.desk.boot.wait_withholding(device));
        // The log is named without a folder, so the token file is in the working directory under
        // its bare name.
        const auto token = platform::read_private_file(station::HTTP_TOKEN_NAME);
        ASSERT_TRUE(token.content) << token.failure;  // made beside the log, its owner's alone
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        const auto refused = client.Get("/events");
        // Zero stands for no answer at all, which the check for 403 after the run reports as a
        // failure.
        forbidden = refused ? refused->status : 0;
        bool released = false;
        // Takes the 64 characters of the token alone, so that a line end after them in the file
        // does not get into the URL.
        const std::string target = "/events?token=" + token.content->substr(0, 64);
        (void)client.Get(target, [&](const char* data, std::size_t size) {
            received.append(data, size);
            // The search runs over everything received, since one piece of data may end in the
            // middle of an event. The flag makes the release happen once, and returning true keeps
            // the stream open until the station ends it.
            if (!released && received.find(R"("event":"progress")") != std::string::npos) {
                released = true;  // the state came first: now the unit goes on
                run.desk.boot.release_answers(device);
            }
            return true;
        });
    });
    const auto result = run.run_station(
        {"--once", "--json", "--log", "station.csv", "--http", "0.0.0.0:" + std::to_string(port)});
    // The thread writes both received and forbidden, so neither may be read before it has ended.
    reader.join();

    EXPECT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    EXPECT_EQ(forbidden, 403);
    // What the reader got is standard output's events: the slot's state so far (its latest
    // progress alone), then every event after it, to the summary.
    std::vector<std::string> events;
    // Six is the length of "data: ". With the mark at 10 and the empty line at 40, the event
    // starts at 16 and is 40 - 10 - 6 = 24 characters long.
    for (std::size_t at = received.find("data: "); at != std::string::npos;
         at = received.find("data: ", at + 1)) {
        events.push_back(received.substr(at + 6, received.find("\n\n", at) - at - 6));
    }
    // Also protects the uses of back() and events[0] below, which need at least one event.
    ASSERT_GE(events.size(), 4U) << received;
    EXPECT_EQ(events.back(), result.lines.back());
    std::vector<std::string> printed = result.lines;
    // Each event received must have been printed, but not the other way round: progress from
    // before the join was folded into its latest, so the reader may have fewer lines than standard
    // output.
    for (const auto& event : events) {
        const auto at = std::find(printed.begin(), printed.end(), event);
        EXPECT_NE(at, printed.end()) << event;
    }
    EXPECT_EQ(events[0], printed[0]);  // seen
    EXPECT_THAT(events.back(), HasSubstr(R"("event":"summary")"));
}

}  // namespace station_page

}  // namespace
