#include "records/database.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace records {
namespace {

// Statements of the table's own making wait for each other across stations: a lock of the
// session's transaction under this key (any number no other program of the site uses).
constexpr std::string_view TABLE_LOCK_KEY = "7301410041";

class Result {
public:
    Result(const LibPq& api, PGresult* result) : result_(result, Clear{&api}) {}
    [[nodiscard]] PGresult* get() const { return result_.get(); }

private:
    struct Clear {
        const LibPq* api;
        void operator()(PGresult* result) const { api->PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> result_;
};

// The library's messages end in a line end, and some run over several lines: the first line is
// the reason.
std::string first_line(const char* text) {
    std::string line = text == nullptr ? std::string() : std::string(text);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::string quoted(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text += '"';
    text += name;
    text += '"';
    return text;
}

// Waiting mends a failure of these classes: the connection lost, the server short of resources
// or being shut down, a statement cancelled by its time-out, a lock or a serialization conflict.
bool passing_state(std::string_view state) {
    if (state.size() != 5) {
        return true;  // no answer from the server at all: the connection went
    }
    const std::string_view kind = state.substr(0, 2);
    return kind == "08" || kind == "53" || kind == "57" || kind == "40" || kind == "55" ||
           kind == "58";
}

// Runs `sql` with `params` bound as text (a null for no value); no value when it worked as
// `expected` says.
std::optional<Failure> run(const Connection& connection, const std::string& sql,
                           ExecStatusType expected, Result* out = nullptr,
                           const std::vector<const char*>& params = {}) {
    const LibPq& api = connection.api();
    Result result(api,
                  api.PQexecParams(connection.get(), sql.c_str(), static_cast<int>(params.size()),
                                   nullptr, params.data(), nullptr, nullptr, 0));
    if (result.get() != nullptr && api.PQresultStatus(result.get()) == expected) {
        if (out != nullptr) {
            *out = std::move(result);
        }
        return std::nullopt;
    }
    const char* state =
        result.get() == nullptr ? nullptr : api.PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const bool lost = api.PQstatus(connection.get()) != CONNECTION_OK;
    return Failure{.lasting = !lost && !passing_state(state == nullptr ? "" : state),
                   .reason = first_line(api.PQerrorMessage(connection.get()))};
}

void roll_back(const Connection& connection) {
    (void)run(connection, "ROLLBACK", PGRES_COMMAND_OK);
}

std::string column_list() {
    std::string list;
    for (const Column& column : COLUMNS) {
        list += (list.empty() ? "" : ", ") + quoted(column.name);
    }
    return list;
}

bool text_column(const Column& column) {
    return column.type == "text";
}

}  // namespace

std::optional<ConninfoProblem> conninfo_problem(const LibPq& api, const std::string& conninfo) {
    char* message = nullptr;
    PQconninfoOption* const options = api.PQconninfoParse(conninfo.c_str(), &message);
    if (options == nullptr) {
        std::string reason = message == nullptr ? "out of memory" : first_line(message);
        if (message != nullptr) {
            api.PQfreemem(message);
        }
        return ConninfoProblem{.password = false, .reason = reason};
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
            option->val[0] != '\0') {
            password = true;
        }
    }
    api.PQconninfoFree(options);
    if (password) {
        return ConninfoProblem{.password = true};
    }
    return std::nullopt;
}

std::variant<Connection, Failure> connect(const LibPq& api, const ConnectSettings& settings) {
    // The connection string is expanded in the place of `dbname`, so that what it says overrides
    // the defaults named before it.
    const std::string timeout = std::to_string(settings.connect_timeout_seconds);
    const std::array<const char*, 4> keywords = {"connect_timeout", "fallback_application_name",
                                                 "dbname", nullptr};
    const std::array<const char*, 4> values = {timeout.c_str(), "dravik-fwupdate-station",
                                               settings.conninfo.c_str(), nullptr};
    Connection connection(api, api.PQconnectdbParams(keywords.data(), values.data(), 1));
    if (connection.get() == nullptr) {
        return Failure{.lasting = false, .reason = "out of memory"};
    }
    if (api.PQstatus(connection.get()) != CONNECTION_OK) {
        // A server that answers a ping accepts connections: it refused this one for what it was.
        const PGPing ping = api.PQpingParams(keywords.data(), values.data(), 1);
        return Failure{.lasting = ping == PQPING_OK || ping == PQPING_NO_ATTEMPT,
                       .reason = first_line(api.PQerrorMessage(connection.get()))};
    }
    const std::string limit = "SELECT set_config('statement_timeout', $1, false)";
    const std::string ms = std::to_string(settings.statement_timeout_ms);
    if (auto failure = run(connection, limit, PGRES_TUPLES_OK, nullptr, {ms.c_str()})) {
        return *failure;
    }
    return connection;
}

std::string create_table_sql() {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(TABLE) + " (\n";
    bool first = true;
    for (const Column& column : COLUMNS) {
        sql += first ? "    " : ",\n    ";
        first = false;
        sql += quoted(column.name) + " " + std::string(column.type);
        if (column.name == KEY_COLUMN) {
            sql += " PRIMARY KEY";
        }
    }
    sql += "\n)";
    return sql;
}

std::optional<Failure> prepare_table(const Connection& connection) {
    const LibPq& api = connection.api();
    const std::string table(TABLE);
    if (auto failure = run(connection, "BEGIN", PGRES_COMMAND_OK)) {
        return failure;
    }
    const auto fail = [&](Failure failure, std::string_view what) {
        roll_back(connection);
        failure.reason = std::string(what) + ": " + failure.reason;
        return failure;
    };
    if (auto failure =
            run(connection, "SELECT pg_advisory_xact_lock(" + std::string(TABLE_LOCK_KEY) + ")",
                PGRES_TUPLES_OK)) {
        return fail(*failure, "the table's lock");
    }
    Result found(api, nullptr);
    const std::string columns_sql =
        "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass('" + table +
        "') AND attnum > 0 AND NOT attisdropped";
    if (auto failure = run(connection, columns_sql, PGRES_TUPLES_OK, &found)) {
        return fail(*failure, "the table's columns");
    }
    std::set<std::string, std::less<>> present;
    for (int row = 0; row < api.PQntuples(found.get()); ++row) {
        present.emplace(api.PQgetvalue(found.get(), row, 0));
    }
    if (present.empty()) {
        if (auto failure = run(connection, create_table_sql(), PGRES_COMMAND_OK)) {
            return fail(*failure, "the table " + table + " is absent, and making it failed");
        }
    } else {
        for (const Column& column : COLUMNS) {
            if (present.find(column.name) != present.end()) {
                continue;
            }
            const std::string add = "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS " +
                                    quoted(column.name) + " " + std::string(column.type);
            if (auto failure = run(connection, add, PGRES_COMMAND_OK)) {
                return fail(*failure, "the table " + table + " lacks the column " +
                                          std::string(column.name) + ", and adding it failed");
            }
        }
    }
    if (auto failure = run(connection, "COMMIT", PGRES_COMMAND_OK)) {
        return fail(*failure, "making the table ready");
    }
    // An insert of no rows: the right to insert into each column, and the key that a record
    // already sent is known by.
    std::string none;
    for (const Column& column : COLUMNS) {
        none += (none.empty() ? "NULL::" : ", NULL::") + std::string(column.type);
    }
    const std::string check = "INSERT INTO " + table + " (" + column_list() + ") SELECT " + none +
                              " WHERE false ON CONFLICT (" + quoted(KEY_COLUMN) + ") DO NOTHING";
    if (auto failure = run(connection, check, PGRES_COMMAND_OK)) {
        failure->reason = "inserting into the table " + table + ": " + failure->reason;
        return failure;
    }
    return std::nullopt;
}

std::optional<Failure> insert_batch(const Connection& connection, std::span<const Record> batch) {
    if (batch.empty()) {
        return std::nullopt;
    }
    // One array a column, each bound as one parameter, and the rows taken from them in order:
    // the statement's text is the same for any batch, and the server reads no list of rows.
    std::string sql =
        "INSERT INTO " + std::string(TABLE) + " (" + column_list() + ") SELECT * FROM unnest(";
    std::vector<std::string> arrays;
    std::size_t number = 0;
    for (const Column& column : COLUMNS) {
        sql += number == 0 ? "$" : ", $";
        sql += std::to_string(++number) + "::" + std::string(column.type) + "[]";
        std::string array = "{";
        for (const Record& record : batch) {
            if (array.size() > 1) {
                array += ',';
            }
            const auto text = record.field(column.name);
            // A time or a figure left empty is no value; an empty text is an empty text.
            if (!text || (text->empty() && !text_column(column))) {
                array += "NULL";
                continue;
            }
            array += '"';
            for (const char c : *text) {
                if (c == '"' || c == '\\') {
                    array += '\\';
                }
                array += c;
            }
            array += '"';
        }
        array += '}';
        arrays.push_back(std::move(array));
    }
    sql += ") ON CONFLICT (" + quoted(KEY_COLUMN) + ") DO NOTHING";
    std::vector<const char*> params;
    params.reserve(arrays.size());
    for (const std::string& array : arrays) {
        params.push_back(array.c_str());
    }
    return run(connection, sql, PGRES_COMMAND_OK, nullptr, params);
}

}  // namespace records
