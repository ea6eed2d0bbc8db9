/*
 * Drives a private PostgreSQL cluster through its command-line programs. Construction makes the
 * folders, runs initdb, writes the settings and access rules, and only then starts the server,
 * which reads them as it comes up. Server programs go through one helper that gives up root first,
 * while SQL goes through psql as the admin over the socket. A flag remembers whether the server
 * runs, so that starting and stopping can be repeated, and a counter gives each database its own
 * name.
 */
#include "postgres_server.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support.hpp"

namespace testsupport {
namespace {

// Debian installs each major version's server programs in a folder of its own.
const std::filesystem::path SERVER_BIN = "/usr/lib/postgresql/15/bin";

}  // namespace

std::string PostgresServer::bin(const std::string& program) const {
    return (SERVER_BIN / program).string();
}

std::string PostgresServer::as_server_user(const std::string& program,
                                           const std::vector<std::string>& args) const {
    std::vector<std::string> words;
    std::string runner = program;
    // Under root the command becomes setpriv with its options, then the program, then the
    // program's own arguments; setpriv changes the user and runs the rest in its place.
    if (::geteuid() == 0) {
        runner = "/usr/bin/setpriv";
        words = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
    }
    words.insert(words.end(), args.begin(), args.end());
    // Standard error is joined in so that the exception below can carry what the program
    // complained about.
    const ProcessResult result = run_process(runner, runner, words, server_dir_, Errors::joined);
    if (result.status != 0) {
        throw std::runtime_error(program + " failed (" + std::to_string(result.status) +
                                 "): " + result.output);
    }
    return result.output;
}

PostgresServer::PostgresServer() {
    if (!std::filesystem::exists(SERVER_BIN / "initdb")) {
        throw std::runtime_error("no PostgreSQL 15 server in " + SERVER_BIN.string() +
                                 " (scripts/install-deps installs postgresql-15)");
    }
    server_dir_ = scratch_.path() / "server";
    data_dir_ = server_dir_ / "data";
    std::filesystem::create_directory(server_dir_);
    // This has to precede initdb, which then runs as nobody and must create the data folder in
    // here.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr ||
            ::chown(server_dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            throw std::runtime_error("cannot give " + server_dir_.string() + " to nobody");
        }
    }
    // The C locale makes text sort the same on every machine, and -N skips the flush to disk.
    as_server_user(bin("initdb"), {"-D", data_dir_.string(), "-U", "admin", "-A", "trust", "-E",
                                   "UTF8", "--locale=C", "-N"});
    // The socket only, in the server's own folder; no durability to pay for in a test.
    std::ofstream(data_dir_ / "postgresql.conf", std::ios::app)
        << "listen_addresses = ''\n"
        << "unix_socket_directories = '" << server_dir_.string() << "'\n"
        << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
        << "max_connections = 40\nshared_buffers = 16MB\n";
    // Truncating replaces initdb's own rules but keeps the file's owner, so the server can still
    // read it. The first matching line decides, so the admin's line must stand before the one for
    // all users.
    std::ofstream(data_dir_ / "pg_hba.conf", std::ios::trunc)
        << "local all admin trust\nlocal all all scram-sha-256\n";
    start();
}

// Runs before the members go, so the server is stopped while its folder still exists. An exception
// leaving a destructor would end the test program, hence the catch.
PostgresServer::~PostgresServer() {
    try {
        stop();
    } catch (const std::exception&) {
        // The folder goes anyway; a server left running has lost its socket and data.
    }
}

void PostgresServer::start() {
    if (running_) {
        return;
    }
    // With -l the server writes to the log and not to the pipe it would inherit; otherwise
    // run_process would wait for the pipe's end as long as the server lives. -w returns once the
    // server is ready, or fails after 60 seconds.
    as_server_user(bin("pg_ctl"), {"-D", data_dir_.string(), "-l", (server_dir_ / "log").string(),
                                   "-w", "-t", "60", "start"});
    running_ = true;
}

void PostgresServer::stop() {
    if (!running_) {
        return;
    }
    // A fast stop breaks off open sessions instead of waiting for them. If it fails, the exception
    // leaves the flag set, so a later call tries again.
    as_server_user(bin("pg_ctl"), {"-D", data_dir_.string(), "-m", "fast", "-w", "stop"});
    running_ = false;
}

std::string PostgresServer::conninfo(const std::string& database, const std::string& user,
                                     const std::string& passfile) const {
    // libpq takes a host that begins with a slash as the folder of a Unix socket. Values go in
    // unquoted, so they must not hold blanks.
    std::string text = "host=" + server_dir_.string() + " dbname=" + database + " user=" + user;
    if (!passfile.empty()) {
        text += " passfile=" + passfile;
    }
    return text;
}

std::string PostgresServer::psql(const std::string& database, const std::string& sql) const {
    // -X ignores a user's psqlrc, which could change the output. As standard error is joined, a
    // server notice also appears in the returned text.
    const ProcessResult result = run_process(
        "/usr/bin/psql", "psql",
        {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", admin(database), "-c", sql},
        scratch_.path(), Errors::joined);
    if (result.status != 0) {
        throw std::runtime_error("psql: " + sql + ": " + result.output);
    }
    return result.output;
}

std::string PostgresServer::fresh_database() {
    // Roles belong to the whole cluster, so the role is made only before the first database.
    if (databases_ == 0) {
        psql("postgres",
             "CREATE ROLE station LOGIN PASSWORD '" + std::string(STATION_PASSWORD) + "'");
    }
    // The counter goes up first, so the names run records_1, records_2 and so on. The grant below
    // must run inside the new database, since each has its own public schema, and from PostgreSQL
    // 15 on ordinary roles may not create there by default.
    const std::string name = "records_" + std::to_string(++databases_);
    psql("postgres", "CREATE DATABASE " + name);
    // A station's role as a site would set it up: it may make the table in the public schema.
    psql(name, "GRANT CREATE ON SCHEMA public TO station");
    return name;
}

std::string PostgresServer::password_file(const std::string& name,
                                          const std::string& password) const {
    const std::filesystem::path path = scratch_.path() / name;
    std::ofstream(path, std::ios::trunc) << "*:*:*:*:" << password << "\n";
    // libpq ignores a password file that the group or others can access, and the login would then
    // fail.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
}

}  // namespace testsupport
