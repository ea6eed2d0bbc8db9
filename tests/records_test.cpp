// The station's records sent to a real PostgreSQL server: the server of Debian's packages, made
// once for the binary and stopped, started and locked by the cases.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "postgres_server.hpp"
#include "records/database.hpp"
#include "records/delivery.hpp"
#include "records/libpq_table.hpp"
#include "records/record.hpp"
#include "records/sender.hpp"
#include "records/spool.hpp"
#include "scratch_folder.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using records::Record;

// Long enough for any loaded machine; a case that passes never waits it.
constexpr auto PATIENCE = 120s;

const records::LibPq& libpq() {
    static const auto library = records::load_libpq(std::string(platform::RECORDS_LIBRARY_NAME));
    if (!library) {
        throw std::runtime_error("libpq.so.5 does not load");
    }
    return library->api();
}

// A record as the station writes it; `tag` sets the host's share of the record_id apart.
Record make_record(int tag, int number) {
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%016x", 0xd0a41u, static_cast<unsigned>(tag),
                  static_cast<unsigned>(number));
    const std::string serial = "DR" + std::to_string(tag) + "-" + std::to_string(number);
    return Record{{{"time", "2026-12-18T05:40:01.123Z"},
                   {"record_id", id},
                   {"station", "line-" + std::to_string(tag)},
                   {"slot", "A" + std::to_string(number % 32)},
                   {"usb_path", "1-1.4." + std::to_string(number % 32)},
                   {"serial", serial},
                   {"kind", "Dravik"},
                   {"hardware_id", "3"},
                   {"build_before", "6512AB30"},
                   {"build_after", "6512AB34"},
                   {"result", number % 5 == 0 ? "failed" : "updated"},
                   {"error", number % 5 == 0 ? "ERROR: Bootloader did not answer" : ""},
                   {"detail", ""},
                   {"seconds", "12.5"},
                   {"firmware_file", "Dravik_FW_6512AB34.bin"},
                   {"firmware_sha256", std::string(64, 'a')},
                   {"signature_key_id", "unsigned"},
                   {"trusted_comment", ""},
                   {"station_version", "1.3"}}};
}

std::vector<Record> make_records(int tag, int count, int from = 0) {
    std::vector<Record> made;
    for (int i = from; i < from + count; ++i) {
        made.push_back(make_record(tag, i));
    }
    return made;
}

records::SenderSettings quick_settings(const std::string& conninfo) {
    records::SenderSettings settings;
    settings.connect.conninfo = conninfo;
    settings.connect.statement_timeout_ms = 500;
    settings.batch = 40;
    settings.first_wait = 5ms;
    settings.longest_wait = 50ms;
    return settings;
}

class Records : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<testsupport::PostgresServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->start();
        database_ = server_->fresh_database();
        passfile_ = server_->password_file("pgpass-" + database_,
                                           testsupport::PostgresServer::STATION_PASSWORD);
    }

    [[nodiscard]] std::string station() const {
        return server_->conninfo(database_, "station", passfile_);
    }

    // Each record's row, as "record_id|serial|result|error|time|seconds", in record_id order.
    [[nodiscard]] std::vector<std::string> rows() const {
        std::istringstream out(server_->psql(
            database_,
            "SELECT record_id, serial, result, error, "
            "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), seconds "
            "FROM station_records ORDER BY record_id"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static std::vector<std::string> expected_rows(std::vector<Record> sent) {
        std::vector<std::string> lines;
        for (const Record& record : sent) {
            const auto f = [&](const char* name) {
                return std::string(record.field(name).value_or(""));
            };
            lines.push_back(f("record_id") + "|" + f("serial") + "|" + f("result") + "|" +
                            f("error") + "|" + f("time") + "|" + f("seconds"));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static std::unique_ptr<testsupport::PostgresServer> server_;
    std::string database_;
    std::string passfile_;
    sim::ScratchFolder log_folder_{sim::ScratchFolder::Enter::no};
};

std::unique_ptr<testsupport::PostgresServer> Records::server_;

records::Connection connected(const std::string& conninfo) {
    auto made = records::connect(libpq(), {.conninfo = conninfo});
    if (auto* failure = std::get_if<records::Failure>(&made)) {
        throw std::runtime_error("cannot connect: " + failure->reason);
    }
    return std::move(std::get<records::Connection>(made));
}

// ---- the connection string, read by libpq's own parser ---------------------------------------

TEST(RecordsConninfo, PasswordsAreRefusedInEveryFormAndTheRestPasses) {
    struct Case {
        const char* conninfo;
        const char* problem;  // "password"; "" for text that libpq cannot read; null: none
    };
    const Case cases[] = {
        {"host=db.example dbname=line user=station", nullptr},
        {"postgresql://station@db.example:5432/line?sslmode=verify-full", nullptr},
        {"host=/run/postgresql dbname=line passfile=/etc/dravik/pgpass", nullptr},
        {"host=db.example password=hunter2", "password"},
        {"host=db.example password='two words'", "password"},
        {"postgresql://station:hunter2@db.example/line", "password"},
        {"postgresql://station@db.example/line?password=hunter2", "password"},
        {"postgres://station:hunter2@db.example/line", "password"},
        {"host=db.example nonsense=1", ""},
        {"host=db.example dbname", ""},
        {"postgresql://[::1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        const auto problem = records::conninfo_problem(libpq(), c.conninfo);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << problem->reason;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->password, std::string_view(c.problem) == "password");
            EXPECT_EQ(problem->reason.empty(), problem->password) << problem->reason;
            EXPECT_EQ(problem->reason.find("hunter2"), std::string::npos) << problem->reason;
        }
    }
}

// ---- the record of a log line ----------------------------------------------------------------

TEST(RecordsLogLine, EachFieldGoesUnderItsColumnAsTheLogQuotedIt) {
    const std::string header = "time,record_id,serial,error,seconds";
    struct Case {
        const char* line;
        std::vector<std::pair<std::string, std::string>> fields;  // none: no record
    };
    const Case cases[] = {
        {"2026-12-18T05:40:01Z,ab12,DR1,,12.5",
         {{"time", "2026-12-18T05:40:01Z"},
          {"record_id", "ab12"},
          {"serial", "DR1"},
          {"error", ""},
          {"seconds", "12.5"}}},
        {"t,ab12,DR1,\"ERROR: a, \"\"b\"\"\nc\",1.0",
         {{"time", "t"},
          {"record_id", "ab12"},
          {"serial", "DR1"},
          {"error", "ERROR: a, \"b\"\nc"},
          {"seconds", "1.0"}}},
        {"t,ab12,DR1,,12.5,extra", {}},
        {"t,ab12,DR1,12.5", {}},
        {"t,ab12,DR1,\"open,12.5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto record = records::record_of_log_line(header, c.line);
        if (c.fields.empty()) {
            EXPECT_FALSE(record);
        } else {
            ASSERT_TRUE(record);
            EXPECT_EQ(record->fields, c.fields);
        }
    }
}

// ---- the spool ------------------------------------------------------------------------------

TEST(RecordsSpool, OutlivesItsProcessAndPassesOverALineCutShort) {
    const sim::ScratchFolder folder(sim::ScratchFolder::Enter::no);
    const std::string path = records::spool_path((folder.path() / "station.csv").string());
    {
        records::Spool spool(path);
        ASSERT_TRUE(spool.load());
        for (const Record& record : make_records(1, 5)) {
            ASSERT_TRUE(spool.add(record));
        }
        EXPECT_TRUE(spool.confirm(2));
    }
    // A process ended in the middle of a line; a record whose text holds quotes, commas and a
    // line end.
    std::ofstream(path, std::ios::app) << "time=2026-12-18T05:40:01Z\trecord_id=d0a4";
    Record odd = make_record(1, 9);
    odd.fields[11].second = "ERROR: \"x\",\n\t\\t\r'; DROP TABLE station_records; --\\";
    {
        records::Spool spool(path);
        ASSERT_TRUE(spool.load());
        ASSERT_TRUE(spool.add(odd));
    }
    records::Spool again(path);
    ASSERT_TRUE(again.load());
    const auto held = again.oldest(100);
    ASSERT_EQ(held.size(), 4U);
    EXPECT_EQ(held[0].id(), make_record(1, 2).id());
    EXPECT_EQ(held[2].id(), make_record(1, 4).id());
    EXPECT_EQ(held[3].fields, odd.fields);
}

TEST(RecordsSpool, AFileThatCannotBeReadIsTrouble) {
    const sim::ScratchFolder folder(sim::ScratchFolder::Enter::no);
    std::filesystem::create_directory(folder.path() / "log.csv.pending");
    records::Spool spool(records::spool_path((folder.path() / "log.csv").string()));
    EXPECT_FALSE(spool.load());
}

// ---- at start: what ends the station and what only makes records wait ------------------------

TEST_F(Records, RefusalsThatWaitingCannotMendAreLastingAndAnAbsentServerIsNot) {
    const std::string wrong = server_->password_file("wrong", "not-the-password");
    struct Case {
        std::string name;
        std::string conninfo;
        bool lasting;
    };
    const std::vector<Case> cases = {
        {"wrong password", server_->conninfo(database_, "station", wrong), true},
        {"no password at all", server_->conninfo(database_, "station"), true},
        {"unknown role", server_->conninfo(database_, "nobody_here", passfile_), true},
        {"unknown database", server_->conninfo("no_such_db", "station", passfile_), true},
        {"no server at that socket",
         "host=" + (log_folder_.path()).string() + " dbname=x user=station", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = records::connect(libpq(), {.conninfo = c.conninfo});
        auto* failure = std::get_if<records::Failure>(&made);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->lasting, c.lasting) << failure->reason;
        EXPECT_FALSE(failure->reason.empty());
    }
    server_->stop();
    auto made = records::connect(libpq(), {.conninfo = station()});
    auto* failure = std::get_if<records::Failure>(&made);
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(failure->lasting) << failure->reason;
}

TEST_F(Records, TheTableIsMadeOrCompletedWhereTheRoleMayAndRefusedWhereItMayNot) {
    // Absent, and the role may create it.
    const records::Connection station_connection = connected(station());
    ASSERT_FALSE(records::prepare_table(station_connection));
    EXPECT_EQ(server_->psql(database_,
                            "SELECT count(*) FROM pg_attribute WHERE attrelid = "
                            "'station_records'::regclass AND attnum > 0"),
              std::to_string(std::size(records::COLUMNS)) + "\n");

    // An older table, owned by the station's role, gains the columns it lacks.
    server_->psql(database_,
                  "ALTER TABLE station_records DROP COLUMN station_version, "
                  "DROP COLUMN trusted_comment");
    ASSERT_FALSE(records::prepare_table(station_connection));
    EXPECT_EQ(server_->psql(database_,
                            "SELECT count(*) FROM pg_attribute WHERE attrelid = "
                            "'station_records'::regclass AND attnum > 0 AND NOT "
                            "attisdropped"),
              std::to_string(std::size(records::COLUMNS)) + "\n");

    // Owned by another role: an older table the station may not alter, a table it may not
    // insert into, and no table where it may not make one.
    server_->psql(database_,
                  "ALTER TABLE station_records OWNER TO admin; "
                  "ALTER TABLE station_records DROP COLUMN detail");
    auto failure = records::prepare_table(station_connection);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->lasting);
    EXPECT_NE(failure->reason.find("lacks the column detail"), std::string::npos)
        << failure->reason;

    server_->psql(database_, "ALTER TABLE station_records ADD COLUMN detail text");
    failure = records::prepare_table(station_connection);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->lasting);
    EXPECT_NE(failure->reason.find("inserting into the table"), std::string::npos)
        << failure->reason;

    // Insert alone is not enough: a record already there is known by its key, which the role
    // must be able to read. The grants that the documentation gives a station are both.
    server_->psql(database_, "GRANT INSERT ON station_records TO station");
    failure = records::prepare_table(station_connection);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->lasting);
    server_->psql(database_, "GRANT SELECT (record_id) ON station_records TO station");
    failure = records::prepare_table(station_connection);
    EXPECT_FALSE(failure) << failure->reason;
    EXPECT_FALSE(records::insert_batch(station_connection, make_records(7, 3)));
    EXPECT_FALSE(records::insert_batch(station_connection, make_records(7, 4)));
    EXPECT_EQ(server_->psql(database_, "SELECT count(*) FROM station_records"), "4\n");

    server_->psql(database_,
                  "DROP TABLE station_records; REVOKE CREATE ON SCHEMA public FROM "
                  "station");
    failure = records::prepare_table(station_connection);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->lasting);
    EXPECT_NE(failure->reason.find("is absent"), std::string::npos) << failure->reason;
}

TEST_F(Records, AStartIsRefusedForWhatWaitingCannotMendAndGoesOnWithoutTheServer) {
    const std::string log = (log_folder_.path() / "log.csv").string();
    const std::string library(platform::RECORDS_LIBRARY_NAME);
    const std::string wrong = server_->password_file("wrong", "not-the-password");
    const auto settings = [&](const std::string& conninfo) { return quick_settings(conninfo); };
    struct Case {
        std::string name;
        std::string library;
        std::string conninfo;
        records::Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"a host without the library", "", station(), records::Refusal::unsupported_host},
        {"the library missing", "libpq-not-installed.so.5", station(),
         records::Refusal::no_library},
        {"a password given", library, station() + " password=x", records::Refusal::password_given},
        {"a string libpq cannot read", library, station() + " colour=blue",
         records::Refusal::bad_conninfo},
        {"a wrong password", library, server_->conninfo(database_, "station", wrong),
         records::Refusal::refused},
        {"an unknown database", library, server_->conninfo("nowhere", "station", passfile_),
         records::Refusal::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = records::Delivery::start(c.library, settings(c.conninfo), log);
        auto* refusal = std::get_if<records::StartRefusal>(&started);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->refusal, c.refusal);
    }
    // No right to make the table that is not there.
    server_->psql(database_, "REVOKE CREATE ON SCHEMA public FROM station");
    auto started = records::Delivery::start(library, settings(station()), log);
    auto* refusal = std::get_if<records::StartRefusal>(&started);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->refusal, records::Refusal::table_refused);
    EXPECT_NE(refusal->detail.find("permission denied"), std::string::npos) << refusal->detail;
    server_->psql(database_, "GRANT CREATE ON SCHEMA public TO station");

    // A server down is no refusal: the records wait, and go once it is up.
    server_->stop();
    auto waiting = records::Delivery::start(library, settings(station()), log);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<records::Delivery>>(waiting));
    auto& delivery = *std::get<std::unique_ptr<records::Delivery>>(waiting);
    const auto sent = make_records(8, 5);
    for (const Record& record : sent) {
        ASSERT_TRUE(delivery.add(record));
    }
    EXPECT_EQ(delivery.state().pending, 5U);
    server_->start();
    EXPECT_EQ(delivery.finish().pending, 0U);
    EXPECT_EQ(rows(), expected_rows(sent));
}

// ---- delivery --------------------------------------------------------------------------------

TEST_F(Records, AServerDownAtStartGetsEveryRecordOnceItIsUp) {
    server_->stop();
    records::Spool spool(records::spool_path((log_folder_.path() / "log.csv").string()));
    ASSERT_TRUE(spool.load());
    records::Sender sender(libpq(), spool, quick_settings(station()));
    const auto sent = make_records(2, 100);
    for (const Record& record : sent) {
        ASSERT_TRUE(spool.add(record));
        sender.wake();
    }
    EXPECT_EQ(sender.state().pending, 100U);
    server_->start();
    const auto state = sender.wait_until_sent(PATIENCE);
    EXPECT_EQ(state.pending, 0U) << state.problem;
    EXPECT_EQ(rows(), expected_rows(sent));
}

TEST_F(Records, AServerStoppedAndRestartedWithRecordsPendingLosesNoneAndDoublesNone) {
    records::Spool spool(records::spool_path((log_folder_.path() / "log.csv").string()));
    ASSERT_TRUE(spool.load());
    std::vector<records::SenderState> seen;
    std::mutex seen_mutex;
    records::Sender sender(libpq(), spool, quick_settings(station()), std::nullopt,
                           [&](const records::SenderState& state) {
                               const std::lock_guard lock(seen_mutex);
                               seen.push_back(state);
                           });
    auto sent = make_records(3, 60);
    for (const Record& record : sent) {
        ASSERT_TRUE(spool.add(record));
        sender.wake();
    }
    ASSERT_EQ(sender.wait_until_sent(PATIENCE).pending, 0U);
    server_->stop();
    for (const Record& record : make_records(3, 90, 60)) {
        ASSERT_TRUE(spool.add(record));
        sender.wake();
        sent.push_back(record);
    }
    // Waiting, and saying why.
    while (sender.state().problem.empty()) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(sender.state().pending, 0U);
    server_->start();
    const auto state = sender.wait_until_sent(PATIENCE);
    EXPECT_EQ(state.pending, 0U) << state.problem;
    EXPECT_EQ(state.sent, 150U);
    EXPECT_TRUE(state.problem.empty());
    EXPECT_EQ(rows(), expected_rows(sent));
    const std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const auto& s) { return !s.problem.empty() && s.pending > 0; }));
}

TEST_F(Records, ALockedTableMakesRecordsWaitWithoutHoldingUpTheirWriters) {
    ASSERT_FALSE(records::prepare_table(connected(station())));
    // The test's own transaction holds the table against inserts (reads go on).
    const records::Connection holder = connected(server_->admin(database_));
    auto exec = [&](const char* sql) {
        PGresult* result = libpq().PQexec(holder.get(), sql);
        const bool ok = libpq().PQresultStatus(result) == PGRES_COMMAND_OK;
        libpq().PQclear(result);
        return ok;
    };
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("LOCK TABLE station_records IN EXCLUSIVE MODE"));

    records::Spool spool(records::spool_path((log_folder_.path() / "log.csv").string()));
    ASSERT_TRUE(spool.load());
    records::Sender sender(libpq(), spool, quick_settings(station()));
    const auto sent = make_records(4, 50);
    for (const Record& record : sent) {
        ASSERT_TRUE(spool.add(record));  // every writer's add returns while the lock is held
        sender.wake();
    }
    while (sender.state().problem.empty()) {  // the statement's time-out, then waits
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(sender.state().pending, 50U);
    EXPECT_TRUE(rows().empty());
    ASSERT_TRUE(exec("COMMIT"));
    EXPECT_EQ(sender.wait_until_sent(PATIENCE).pending, 0U);
    EXPECT_EQ(rows(), expected_rows(sent));
}

TEST_F(Records, RecordsLeftInTheSpoolByAnEndedProcessAreSentOnceByTheNext) {
    const std::string log = (log_folder_.path() / "log.csv").string();
    const auto sent = make_records(5, 30);
    {
        // The first process wrote its records to the spool and ended before sending them, and
        // one of them reached the table before the spool could be told.
        records::Spool spool(records::spool_path(log));
        ASSERT_TRUE(spool.load());
        for (const Record& record : sent) {
            ASSERT_TRUE(spool.add(record));
        }
        const records::Connection connection = connected(station());
        ASSERT_FALSE(records::prepare_table(connection));
        ASSERT_FALSE(records::insert_batch(connection, std::span(sent).first(7)));
    }
    records::Spool spool(records::spool_path(log));
    ASSERT_TRUE(spool.load());
    EXPECT_EQ(spool.size(), 30U);
    records::Sender sender(libpq(), spool, quick_settings(station()));
    sender.wake();
    EXPECT_EQ(sender.wait_until_sent(PATIENCE).pending, 0U);
    EXPECT_EQ(rows(), expected_rows(sent));
    // Nothing is left for a third process to send.
    records::Spool after(records::spool_path(log));
    ASSERT_TRUE(after.load());
    EXPECT_EQ(after.size(), 0U);
}

TEST_F(Records, AFinishWithTheServerDownKeepsTheRecordsForTheNextRun) {
    const std::string log = (log_folder_.path() / "log.csv").string();
    const auto sent = make_records(6, 12);
    server_->stop();
    {
        records::Spool spool(records::spool_path(log));
        ASSERT_TRUE(spool.load());
        records::Sender sender(libpq(), spool, quick_settings(station()));
        for (const Record& record : sent) {
            ASSERT_TRUE(spool.add(record));
            sender.wake();
        }
        const auto state = sender.finish();
        EXPECT_EQ(state.pending, 12U);
        EXPECT_FALSE(state.problem.empty());
    }
    server_->start();
    records::Spool spool(records::spool_path(log));
    ASSERT_TRUE(spool.load());
    records::Sender sender(libpq(), spool, quick_settings(station()));
    sender.wake();
    EXPECT_EQ(sender.finish().pending, 0U);
    EXPECT_EQ(rows(), expected_rows(sent));
}

TEST_F(Records, FourStationsWritingIntoOneNewTableAtOnceEachSendEveryRecordOnce) {
    // Each as on a host of its own: its own log folder and spool, its own connection; the table
    // does not exist yet, so all four make it ready at once.
    constexpr int STATIONS = 4;
    constexpr int EACH = 120;
    std::vector<std::unique_ptr<sim::ScratchFolder>> folders;
    std::vector<std::unique_ptr<records::Spool>> spools;
    std::vector<std::unique_ptr<records::Sender>> senders;
    for (int i = 0; i < STATIONS; ++i) {
        folders.push_back(std::make_unique<sim::ScratchFolder>(sim::ScratchFolder::Enter::no));
        spools.push_back(std::make_unique<records::Spool>(
            records::spool_path((folders.back()->path() / "log.csv").string())));
        ASSERT_TRUE(spools.back()->load());
        senders.push_back(
            std::make_unique<records::Sender>(libpq(), *spools.back(), quick_settings(station())));
    }
    std::vector<Record> sent;
    std::vector<std::thread> writers;
    for (int i = 0; i < STATIONS; ++i) {
        const auto mine = make_records(10 + i, EACH);
        sent.insert(sent.end(), mine.begin(), mine.end());
        writers.emplace_back([&, i, mine] {
            for (const Record& record : mine) {
                (void)spools[static_cast<std::size_t>(i)]->add(record);
                senders[static_cast<std::size_t>(i)]->wake();
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (auto& sender : senders) {
        const auto state = sender->wait_until_sent(PATIENCE);
        EXPECT_EQ(state.pending, 0U) << state.problem;
    }
    EXPECT_EQ(rows(), expected_rows(sent));
}

// ---- the station with --records, in processes of its own on simulated desks ------------------

// Each line of the log `path` after its heading, as the record the station made of it.
std::vector<Record> log_records(const std::string& path) {
    const auto text = platform::read_whole_file(path);
    std::vector<Record> found;
    if (!text) {
        return found;
    }
    std::istringstream in(*text);
    std::string header;
    std::getline(in, header);
    for (std::string line; std::getline(in, line);) {
        if (const auto record = records::record_of_log_line(header, line)) {
            found.push_back(*record);
        }
    }
    return found;
}

// Each record is in the table once, every field as its log line has it (times as the same
// instant, the seconds as the same number); and the table holds nothing else.
void expect_table_holds_exactly(const std::string& admin, const std::vector<Record>& expected) {
    const records::Connection connection = connected(admin);
    const auto& api = libpq();
    for (const Record& record : expected) {
        std::string sql = "SELECT count(*) FROM station_records WHERE true";
        std::vector<const char*> params;
        for (const auto& [column, text] : record.fields) {
            const bool typed = column == "time" || column == "seconds";
            sql += " AND \"" + column + "\" IS NOT DISTINCT FROM $" +
                   std::to_string(params.size() + 1) +
                   (column == "time"      ? "::timestamptz"
                    : column == "seconds" ? "::float8"
                                          : "");
            params.push_back(typed && text.empty() ? nullptr : text.c_str());
        }
        PGresult* result =
            api.PQexecParams(connection.get(), sql.c_str(), static_cast<int>(params.size()),
                             nullptr, params.data(), nullptr, nullptr, 0);
        ASSERT_EQ(api.PQresultStatus(result), PGRES_TUPLES_OK)
            << api.PQerrorMessage(connection.get());
        EXPECT_EQ(std::string(api.PQgetvalue(result, 0, 0)), "1") << record.id();
        api.PQclear(result);
    }
    PGresult* result = api.PQexec(connection.get(), "SELECT count(*) FROM station_records");
    EXPECT_EQ(std::string(api.PQgetvalue(result, 0, 0)), std::to_string(expected.size()));
    api.PQclear(result);
}

std::string bench_scenario(const char* name) {
    return std::string(DRAVIK_SOURCE_DIR) + "/examples/bench/" + name;
}

TEST_F(Records, TwoStationsWithTheServerStoppedForPartOfTheRunPutEveryRecordInOnce) {
    // Two desks, each served by its own process as two hosts would be, the server down while
    // their units are written: the records wait in each station's spool, and the runs end with
    // status 1 (each desk has two units that fail), saying so.
    server_->stop();
    const std::string logs[] = {(log_folder_.path() / "a.csv").string(),
                                (log_folder_.path() / "b.csv").string()};
    {
        std::vector<std::unique_ptr<testsupport::StartedProcess>> stations;
        for (const std::string& log : logs) {
            stations.push_back(std::make_unique<testsupport::StartedProcess>(
                DRAVIK_BENCH_PROGRAM, "dravik-fwupdate-bench",
                std::vector<std::string>{"--station", bench_scenario("station-desk.json"), "--once",
                                         "--json", "--log", log, "--records", station()},
                log_folder_.path()));
        }
        for (auto& started : stations) {
            const auto result = started->finish();
            EXPECT_EQ(result.status, 1) << result.output;
            EXPECT_NE(result.output.find("\"event\":\"records_waiting\""), std::string::npos)
                << result.output;
            EXPECT_NE(result.output.find("\"records_pending\":8"), std::string::npos)
                << result.output;
        }
    }
    // The server is back: the next runs (their desks empty now) send what waits, once.
    server_->start();
    std::vector<Record> expected;
    for (const std::string& log : logs) {
        ASSERT_EQ(log_records(log).size(), 8U);
        const auto result =
            testsupport::run_process(DRAVIK_BENCH_PROGRAM, "dravik-fwupdate-bench",
                                     {"--station", bench_scenario("empty-desk.json"), "--once",
                                      "--json", "--log", log, "--records", station()},
                                     log_folder_.path());
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("\"records_pending\":0"), std::string::npos) << result.output;
        const auto written = log_records(log);
        expected.insert(expected.end(), written.begin(), written.end());
    }
    expect_table_holds_exactly(server_->admin(database_), expected);
}

TEST_F(Records, AStationRefusedByTheDatabaseTouchesNoUnit) {
    const std::string wrong = server_->password_file("wrong", "not-the-password");
    struct Case {
        std::string name;
        std::string conninfo;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a wrong password", server_->conninfo(database_, "station", wrong),
         "ERROR: The database refused the station: "},
        {"a password on the command line", station() + " password=station-secret",
         "ERROR: A password in the --records connection string is refused, since any user of "
         "this host can read it: give it in a password file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = (log_folder_.path() / "refused.csv").string();
        const auto result =
            testsupport::run_process(DRAVIK_BENCH_PROGRAM, "dravik-fwupdate-bench",
                                     {"--station", bench_scenario("station-desk.json"), "--once",
                                      "--json", "--log", log, "--records", c.conninfo},
                                     log_folder_.path(), testsupport::Errors::joined);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.output.rfind(c.line, 0), 0U) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        EXPECT_EQ(result.output.find("station-secret"), std::string::npos) << result.output;
        EXPECT_TRUE(log_records(log).empty());
    }
}

// ---- a station process while the table is held locked -----------------------------------------

// A station process watching a desk (no --once), killed at the end of the case whatever comes of
// it: a case that fails never leaves it running.
class WatchingStation {
public:
    WatchingStation(const std::string& log, const std::string& conninfo,
                    const std::filesystem::path& dir)
        : process_(DRAVIK_BENCH_PROGRAM, "dravik-fwupdate-bench",
                   {"--station", bench_scenario("station-desk.json"), "--json", "--log", log,
                    "--records", conninfo},
                   dir) {}
    ~WatchingStation() {
        if (!ended_) {
            process_.kill(SIGKILL);
        }
    }
    WatchingStation(const WatchingStation&) = delete;
    WatchingStation& operator=(const WatchingStation&) = delete;

    // Reads its events until `done` holds of those read so far. False when it ended first, or
    // after PATIENCE (an upper bound only: a case that passes is never near it).
    bool read_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + PATIENCE;
        while (!done(events_)) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            if (!process_.output_pending()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::string line = process_.output_line();
            if (line.empty()) {
                return false;  // its output ended: so did the station
            }
            events_.push_back(std::move(line));
        }
        return true;
    }
    // Sends `signal` and waits for the end; its status and the rest of its output.
    testsupport::ProcessResult end(int signal) {
        process_.kill(signal);
        ended_ = true;
        return process_.finish();
    }
    [[nodiscard]] const std::vector<std::string>& events() const { return events_; }

private:
    testsupport::StartedProcess process_;
    std::vector<std::string> events_;
    bool ended_ = false;
};

std::size_t count_events(const std::vector<std::string>& events, const char* name) {
    const std::string key = std::string("\"event\":\"") + name + "\"";
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
        return e.find(key) != std::string::npos;
    }));
}

// The units of station-desk.json: six brought to the build, two that fail.
constexpr std::size_t DESK_UNITS = 8;

bool every_unit_ended(const std::vector<std::string>& events) {
    return count_events(events, "finished") + count_events(events, "failed") == DESK_UNITS;
}

class RecordsLocked : public Records {
protected:
    void SetUp() override {
        Records::SetUp();
        ASSERT_FALSE(records::prepare_table(connected(station())));
        holder_.emplace(connected(server_->admin(database_)));
        ASSERT_EQ(exec("BEGIN"), "");
        // Neither inserts nor reads get past it, but for this transaction's own.
        ASSERT_EQ(exec("LOCK TABLE station_records IN ACCESS EXCLUSIVE MODE"), "");
    }

    // Runs `sql` in the holding transaction; its first value, or "" for a command.
    std::string exec(const char* sql) {
        PGresult* result = libpq().PQexec(holder_->get(), sql);
        const auto status = libpq().PQresultStatus(result);
        std::string value = status == PGRES_TUPLES_OK ? libpq().PQgetvalue(result, 0, 0)
                            : status == PGRES_COMMAND_OK
                                ? ""
                                : "failed: " + std::string(libpq().PQerrorMessage(holder_->get()));
        libpq().PQclear(result);
        return value;
    }

    // The station's connection string. A site whose table may be held for long gives its
    // stations a lock_timeout, so that neither the start's check of the table nor a batch waits
    // the statement's whole limit (10 s) for it; here it keeps the case short. The records wait
    // either way.
    [[nodiscard]] std::string impatient_station() const {
        return station() + " options='-c lock_timeout=100'";
    }

    // A station watching the desk writes every unit and logs it while the table is held: none
    // waits for the database. Its records wait in the spool meanwhile, and it says so.
    void expect_units_written_while_held(WatchingStation& running, const std::string& log) {
        ASSERT_TRUE(running.read_until([](const auto& events) {
            return every_unit_ended(events) && count_events(events, "records_waiting") > 0;
        })) << testing::PrintToString(running.events());
        EXPECT_EQ(count_events(running.events(), "finished"), 6U);
        EXPECT_EQ(log_records(log).size(), DESK_UNITS);
        records::Spool spool(records::spool_path(log));
        ASSERT_TRUE(spool.load());
        EXPECT_EQ(spool.size(), DESK_UNITS);
        EXPECT_EQ(count_events(running.events(), "records_sent"), 0U);
        EXPECT_EQ(exec("SELECT count(*) FROM station_records"), "0");
    }

    std::optional<records::Connection> holder_;
};

TEST_F(RecordsLocked, UnitsAreWrittenWhileTheTableIsHeldAndTheirRecordsGoOnceItIsFree) {
    const std::string log = (log_folder_.path() / "held.csv").string();
    WatchingStation running(log, impatient_station(), log_folder_.path());
    ASSERT_NO_FATAL_FAILURE(expect_units_written_while_held(running, log));

    ASSERT_EQ(exec("COMMIT"), "");
    // The same process sends them, once its wait after the last refusal is over.
    ASSERT_TRUE(running.read_until([](const auto& events) {
        return !events.empty() &&
               events.back().find("\"event\":\"records_sent\"") != std::string::npos &&
               events.back().find("\"pending\":0") != std::string::npos;
    })) << testing::PrintToString(running.events());
    // Stopped as a person stops it; two units of the desk failed.
    const auto ended = running.end(SIGINT);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("\"records_pending\":0"), std::string::npos) << ended.output;
    expect_table_holds_exactly(server_->admin(database_), log_records(log));
}

TEST_F(RecordsLocked, AStationKilledBeforeItsRecordsWentInHasThemSentOnceByTheNextRun) {
    const std::string log = (log_folder_.path() / "killed.csv").string();
    {
        WatchingStation running(log, impatient_station(), log_folder_.path());
        ASSERT_NO_FATAL_FAILURE(expect_units_written_while_held(running, log));
        const auto ended = running.end(SIGKILL);
        EXPECT_NE(ended.status, 0);
        EXPECT_EQ(ended.output.find("\"event\":\"summary\""), std::string::npos) << ended.output;
    }
    ASSERT_EQ(exec("COMMIT"), "");
    const auto logged = log_records(log);
    ASSERT_EQ(logged.size(), DESK_UNITS);
    // As if a batch of the killed process had gone in just before its end, its spool not yet
    // told: three records are in the table and still in the spool.
    ASSERT_FALSE(records::insert_batch(*holder_, std::span(logged).first(3)));

    const auto next =
        testsupport::run_process(DRAVIK_BENCH_PROGRAM, "dravik-fwupdate-bench",
                                 {"--station", bench_scenario("empty-desk.json"), "--once",
                                  "--json", "--log", log, "--records", station()},
                                 log_folder_.path());
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_NE(next.output.find("\"records_pending\":0"), std::string::npos) << next.output;
    EXPECT_EQ(log_records(log).size(), DESK_UNITS);
    expect_table_holds_exactly(server_->admin(database_), logged);
    records::Spool spool(records::spool_path(log));
    ASSERT_TRUE(spool.load());
    EXPECT_EQ(spool.size(), 0U);
}

}  // namespace
