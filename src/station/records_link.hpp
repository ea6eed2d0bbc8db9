#pragma once
// The station's records on their way to a database (--records): started before any unit is
// touched, each record handed over once the log has it.
#include <functional>
#include <memory>
#include <string>

#include "records/delivery.hpp"
#include "station/record_log.hpp"

namespace station {

// The delivery for `conninfo`, its spool beside the log `log_path`; `report` hears the sender's
// state as it changes. Ends the process with one "ERROR: " line when the start is refused.
std::unique_ptr<records::Delivery> start_records(
    const std::string& conninfo, const std::string& log_path,
    std::function<void(const records::SenderState&)> report);

// The entry's record: its log line's fields under the log's heading.
records::Record record_of(const LogEntry& entry);

// What the screen and the end of a run say of records waiting for the database; empty when
// none waits.
std::string records_note(const records::SenderState& state);

}  // namespace station
