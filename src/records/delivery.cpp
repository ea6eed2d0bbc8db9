/*
 * Brings a station run's records to the database. `start` checks the library, the connection
 * string and the spool before it connects, and the first lasting obstacle ends it with a refusal;
 * a passing one leaves the sender to begin without a connection. From then on `add` puts a record
 * in the spool and wakes the sender, and `finish` hands back the sender's last state. The CSV
 * reader turns the log's heading and one of its lines into such a record.
 */
#include "records/delivery.hpp"

#include <utility>

namespace records {
namespace {

// The fields of one CSV line: plain, or in double quotes with each quote doubled.
std::optional<std::vector<std::string>> csv_fields(std::string_view line) {
    // One field is there from the start, so a comma only opens the next: `a,` gives `a` and an
    // empty field, and an empty line gives one empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && fields.back().empty()) {
            // A quote opens quoting only while the field is still empty; in `a"b` it is kept as
            // text.
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    return fields;
}

}  // namespace

std::optional<Record> record_of_log_line(std::string_view header, std::string_view line) {
    const auto names = csv_fields(header);
    const auto fields = csv_fields(line);
    if (!names || !fields || names->size() != fields->size()) {
        return std::nullopt;
    }
    Record record;
    for (std::size_t i = 0; i < names->size(); ++i) {
        record.fields.emplace_back((*names)[i], (*fields)[i]);
    }
    return record;
}

std::variant<std::unique_ptr<Delivery>, StartRefusal> Delivery::start(
    std::string_view library, SenderSettings settings, std::string_view log_path,
    std::function<void(const SenderState&)> report) {
    if (library.empty()) {
        return StartRefusal{Refusal::unsupported_host};
    }
    auto loaded = load_libpq(std::string(library));
    if (!loaded) {
        return StartRefusal{Refusal::no_library, std::string(library)};
    }
    if (auto problem = conninfo_problem(loaded->api(), settings.connect.conninfo)) {
        return StartRefusal{problem->password ? Refusal::password_given : Refusal::bad_conninfo,
                            problem->reason};
    }
    std::unique_ptr<Delivery> delivery(new Delivery(std::move(*loaded), spool_path(log_path)));
    if (!delivery->spool_.load()) {
        return StartRefusal{Refusal::unreadable_spool, delivery->spool_.path()};
    }
    // Taken from the delivery's own library, since `loaded` was moved from above and ends with
    // this function, while the sender goes on using the table.
    const LibPq& api = delivery->library_.api();
    std::optional<Connection> connection;
    auto made = connect(api, settings.connect);
    if (auto* failure = std::get_if<Failure>(&made)) {
        if (failure->lasting) {
            return StartRefusal{Refusal::refused, failure->reason};
        }
    } else {
        connection.emplace(std::move(std::get<Connection>(made)));
        if (auto trouble = prepare_table(*connection)) {
            if (trouble->lasting) {
                return StartRefusal{Refusal::table_refused, trouble->reason};
            }
            // The trouble may pass, so the sender starts just as it does when the server cannot be
            // reached.
            connection.reset();
        }
    }
    delivery->sender_ = std::make_unique<Sender>(api, delivery->spool_, std::move(settings),
                                                 std::move(connection), std::move(report));
    // What an earlier run left goes first.
    delivery->sender_->wake();
    return delivery;
}

Delivery::~Delivery() {
    // The sender goes before the spool and the library it uses.
    sender_.reset();
}

bool Delivery::add(const Record& record) {
    const bool kept = spool_.add(record);
    sender_->wake();
    return kept;
}

SenderState Delivery::state() const {
    return sender_->state();
}

SenderState Delivery::finish() {
    return sender_->finish();
}

}  // namespace records
