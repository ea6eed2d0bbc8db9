/*
 * Links the station's log to the database delivery. The delivery is started once the log is open,
 * so that it gets the path the log settled on, and a refused start ends the process. Later each
 * log entry is turned into a record to hand over, and the sender's state is put into words for the
 * screen and the end of a run.
 */
#include "station/records_link.hpp"

#include <utility>

#include "platform/host.hpp"
#include "platform/process.hpp"

namespace station {

std::unique_ptr<records::Delivery> start_records(
    const std::string& conninfo, const std::string& log_path,
    std::function<void(const records::SenderState&)> report) {
    records::SenderSettings settings;
    settings.connect.conninfo = conninfo;
    auto started = records::Delivery::start(platform::RECORDS_LIBRARY_NAME, std::move(settings),
                                            log_path, std::move(report));
    // The result holds either the delivery or the refusal; the pointer is moved out, since a
    // unique_ptr cannot be copied.
    if (auto* delivery = std::get_if<std::unique_ptr<records::Delivery>>(&started)) {
        return std::move(*delivery);
    }
    const auto& refused = std::get<records::StartRefusal>(started);
    switch (refused.refusal) {
        case records::Refusal::unsupported_host:
            platform::fail(
                "ERROR: This station cannot send records to a database (--records): its log "
                "keeps them");
        case records::Refusal::no_library:
            platform::fail("ERROR: Could not load the PostgreSQL client library (" +
                           refused.detail + "): install the package " +
                           std::string(platform::RECORDS_LIBRARY_PACKAGE));
        case records::Refusal::password_given:
            platform::fail(
                "ERROR: A password in the --records connection string is refused, since any "
                "user of this host can read it: give it in a password file");
        case records::Refusal::bad_conninfo:
            platform::fail("ERROR: Could not read the --records connection string: " +
                           refused.detail);
        case records::Refusal::unreadable_spool:
            platform::fail("ERROR: Could not read the records waiting for the database: " +
                           refused.detail);
        case records::Refusal::refused:
            platform::fail("ERROR: The database refused the station: " + refused.detail);
        case records::Refusal::table_refused:
            platform::fail("ERROR: The station cannot insert into the database's table: " +
                           refused.detail);
    }
    // Reached only by a refusal that no case above names, since platform::fail ends the process.
    platform::fail("ERROR: The database refused the station: " + refused.detail);
}

// Built by reading back the CSV line rather than by copying fields, so the record comes from the
// same text as the log's line.
records::Record record_of(const LogEntry& entry) {
    // A line of our own making always matches our heading.
    return records::record_of_log_line(LOG_HEADER, log_line(entry)).value_or(records::Record{});
}

// With 3 pending and the problem "timeout" this gives "3 records wait for the database (timeout)",
// with no line end, since callers join it to more text. With none pending it is empty even if a
// problem is set.
std::string records_note(const records::SenderState& state) {
    if (state.pending == 0) {
        return {};
    }
    std::string note = std::to_string(state.pending) +
                       (state.pending == 1 ? " record waits" : " records wait") +
                       " for the database";
    if (!state.problem.empty()) {
        note += " (" + state.problem + ")";
    }
    return note;
}

}  // namespace station
