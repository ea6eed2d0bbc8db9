#pragma once
// A real PostgreSQL server of Debian's packages, in a scratch folder of its own: made once by
// initdb, started and stopped at will, reached by its Unix socket only. The server refuses to run
// as root, so under root it runs as the unprivileged user `nobody`.
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_folder.hpp"

namespace testsupport {

class PostgresServer {
public:
    // Makes the cluster (a superuser "admin" that the socket lets in without a password; every
    // other role logs in by password) and starts it. Throws when the server's programs are
    // missing or a step fails, with what the step printed.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void start();
    void stop();

    // The folder of the socket; and a connection string for `user` to `database` there, its
    // password (if any) read from the password file given.
    [[nodiscard]] std::string socket_folder() const { return server_dir_.string(); }
    [[nodiscard]] std::string conninfo(const std::string& database, const std::string& user,
                                       const std::string& passfile = "") const;
    // The admin's connection string to `database`.
    [[nodiscard]] std::string admin(const std::string& database = "postgres") const {
        return conninfo(database, "admin");
    }

    // Runs `sql` with psql as the admin in `database`; the rows printed unaligned, one a line,
    // fields separated by '|'. Throws on an error.
    std::string psql(const std::string& database, const std::string& sql) const;

    // A fresh database of its own for a test, and a login role "station" with the password
    // `password` (made once); returns the database's name.
    std::string fresh_database();
    static constexpr const char* STATION_PASSWORD = "station-secret";
    // A password file (mode 0600, as libpq wants it) holding `password` for every database here.
    [[nodiscard]] std::string password_file(const std::string& name,
                                            const std::string& password) const;

    [[nodiscard]] const std::filesystem::path& folder() const { return scratch_.path(); }
    [[nodiscard]] std::string bin(const std::string& program) const;

private:
    // Runs a server program as the server's user; throws with its output when it fails.
    std::string as_server_user(const std::string& program,
                               const std::vector<std::string>& args) const;

    sim::ScratchFolder scratch_{sim::ScratchFolder::Enter::no};
    std::filesystem::path server_dir_;
    std::filesystem::path data_dir_;
    bool running_ = false;
    int databases_ = 0;
};

}  // namespace testsupport
