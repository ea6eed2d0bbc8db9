#pragma once
// The station's few dealings with the database server: connecting, making the table ready, and
// sending a batch of records. Every statement is fixed text; a record's fields travel only as
// bound parameters.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/libpq_table.hpp"
#include "records/record.hpp"

namespace records {

// Why something was refused, and whether waiting could mend it. A lasting failure at start (a
// wrong password, an unknown database, no right to insert) ends the station; a passing one (the
// server unreachable, shutting down, a lock held too long) only makes records wait.
struct Failure {
    bool lasting = false;
    std::string reason{};
};

// What a connection string says that the station refuses or cannot use: a password written into
// it (any user of the host reads a command line), or text that libpq cannot read (`reason`, its
// own words). Read by the library's own parser, so that key=value strings and URIs are checked
// alike.
struct ConninfoProblem {
    bool password = false;
    std::string reason{};
};
std::optional<ConninfoProblem> conninfo_problem(const LibPq& api, const std::string& conninfo);

struct ConnectSettings {
    std::string conninfo{};
    // How long a connection attempt may take, unless the connection string says; and how long a
    // statement may wait (for a lock, say) before the batch is tried again later.
    int connect_timeout_seconds = 10;
    int statement_timeout_ms = 10000;
};

class Connection {
public:
    Connection(const LibPq& api, PGconn* conn) : api_(&api), conn_(conn, Finish{&api}) {}
    [[nodiscard]] PGconn* get() const { return conn_.get(); }
    [[nodiscard]] const LibPq& api() const { return *api_; }

private:
    struct Finish {
        const LibPq* api;
        void operator()(PGconn* conn) const { api->PQfinish(conn); }
    };
    const LibPq* api_;
    std::unique_ptr<PGconn, Finish> conn_;
};

// A connection, or why there is none. A refusal by a server that answers (authentication, the
// database or the role unknown) is lasting; a server that does not answer is passing.
std::variant<Connection, Failure> connect(const LibPq& api, const ConnectSettings& settings);

// Makes the table ready for this role's inserts: created when absent, given the columns it lacks,
// then checked by an insert of no rows. Stations starting at once do this one after another.
std::optional<Failure> prepare_table(const Connection& connection);

// Sends the records in one statement; a record already in the table is left as it is.
std::optional<Failure> insert_batch(const Connection& connection, std::span<const Record> batch);

// The SQL that creates the table (for the documentation and the first start).
std::string create_table_sql();

}  // namespace records
