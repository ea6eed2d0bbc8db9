#pragma once
// The records of one station run on their way to the database: the client library, the spool
// beside the log and the sender, made ready at start, before any unit is touched.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/libpq_table.hpp"
#include "records/sender.hpp"
#include "records/spool.hpp"

namespace records {

// Why the station may not start with records going to a database.
enum class Refusal {
    unsupported_host,  // this build has no client library to load
    no_library,        // the client library does not load
    password_given,    // a password written into the connection string
    bad_conninfo,      // a connection string that libpq cannot read
    unreadable_spool,  // the spool beside the log is there but cannot be read
    refused,           // the server refused the connection for good (password, database, role)
    table_refused,     // the table cannot be made, completed or inserted into by this role
};

struct StartRefusal {
    Refusal refusal;
    std::string detail{};  // the reason, as the library or the server gave it; or the file
};

class Delivery {
public:
    // Loads the client library `library` (a name for the loader's search; empty where the host
    // has none), checks the connection string, takes in the spool beside `log_path` and connects.
    // An unreachable server is no refusal: the records wait for it.
    static std::variant<std::unique_ptr<Delivery>, StartRefusal> start(
        std::string_view library, SenderSettings settings, std::string_view log_path,
        std::function<void(const SenderState&)> report = {});

    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // The record into the spool, on the disk, and on its way; false when the spool file refused
    // it (it is still sent while the process lives, and it is in the log).
    bool add(const Record& record);
    [[nodiscard]] SenderState state() const;
    // One last try at what is pending; the sender's state at the end.
    SenderState finish();
    [[nodiscard]] const std::string& spool_file() const { return spool_.path(); }

private:
    Delivery(LibPqLibrary library, std::string spool_path)
        : library_(std::move(library)), spool_(std::move(spool_path)) {}

    LibPqLibrary library_;
    Spool spool_;
    std::unique_ptr<Sender> sender_;
};

// The record of a log line: each field under its column of `header`, the log's heading. No value
// when the line's fields do not match the heading's.
std::optional<Record> record_of_log_line(std::string_view header, std::string_view line);

}  // namespace records
