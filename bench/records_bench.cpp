// The station's records and a real PostgreSQL server, in one run:
//
//   records_bench [--records N] [--runs N] [--batch N] [--units N]
//
// The server is Debian's postgresql-15, made in a scratch folder for the run.
//
// First a backlog drained. A spool beside a log holds N records (10 000 by default), as a station
// that ran with its database away leaves it; the figure is the wall time from the start of a
// delivery (the client library loaded, the spool read, connected, the table made ready) until the
// last record is confirmed and gone from the spool. The reference is the wall time of
// `psql -c "\copy station_records ... FROM file CSV"` of the same rows, the psql process's start
// and connection included, into the same table emptied. Goal: the drain at most 5 times the copy.
//
// Then a desk of --units Draviks in their bootloader (32 by default; 256 KiB images on ports of
// 1 MB/s, as station_bench has them): the wall time and the processor time (user + system) of
// one `dravik-fwupdate-station --once --records CONNINFO` over the whole desk, each record sent
// before the run ends, beside the same run without --records. The server's own processor time
// is not in it. These figures have no goal: they are for the note.
//
// Each figure is the median of --runs runs (3), taken in turn. The exit status is 1 when the goal
// is missed, 2 when a run failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "desk.hpp"
#include "desk_run.hpp"
#include "platform/host.hpp"
#include "platform/replace_file.hpp"
#include "postgres_server.hpp"
#include "records/delivery.hpp"
#include "records/record.hpp"
#include "records/spool.hpp"
#include "scratch_folder.hpp"
#include "station/station.hpp"
#include "support.hpp"

namespace {

constexpr double GOAL_RATIO = 5.0;

// A prefix and a number, appended in place.
std::string numbered(std::string text, int number) {
    text += std::to_string(number);
    return text;
}

records::Record make_record(int number) {
    char id[33];
    std::snprintf(id, sizeof id, "%016x%016x", 0xbe4c4u, static_cast<unsigned>(number));
    return records::Record{{{"time", "2026-12-18T05:40:01.123Z"},
                            {"record_id", id},
                            {"station", "line-1"},
                            {"slot", numbered("A", number % 32)},
                            {"usb_path", numbered("1-1.4.", number % 32)},
                            {"serial", numbered("DR", number)},
                            {"kind", "Dravik"},
                            {"hardware_id", "3"},
                            {"build_before", "6512AB30"},
                            {"build_after", "6512AB34"},
                            {"result", "updated"},
                            {"error", ""},
                            {"detail", ""},
                            {"seconds", "12.5"},
                            {"firmware_file", "Dravik_FW_6512AB34.bin"},
                            {"firmware_sha256", std::string(64, 'a')},
                            {"signature_key_id", "unsigned"},
                            {"trusted_comment", ""},
                            {"station_version", "1.3"}}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    int runs = 3;
    std::size_t units = 32;
    std::size_t batch = records::SenderSettings{}.batch;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--records") {
            count = std::atoi(argv[i + 1]);
        } else if (option == "--batch") {
            batch = static_cast<std::size_t>(std::atoi(argv[i + 1]));
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--units") {
            units = static_cast<std::size_t>(std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr,
                         "usage: records_bench [--records N] [--runs N] [--batch N] [--units N]\n");
            return 2;
        }
    }
    try {
        testsupport::PostgresServer server;
        const std::string database = server.fresh_database();
        const std::string passfile =
            server.password_file("pgpass", testsupport::PostgresServer::STATION_PASSWORD);
        const sim::ScratchFolder folder(sim::ScratchFolder::Enter::no);
        const std::string log = (folder.path() / "station.csv").string();

        std::vector<records::Record> backlog;
        for (int i = 0; i < count; ++i) {
            backlog.push_back(make_record(i));
        }
        // The same rows as CSV for psql, in the table's column order.
        const std::string csv = (folder.path() / "rows.csv").string();
        {
            std::ofstream out(csv);
            for (const records::Record& record : backlog) {
                bool first = true;
                for (const records::Column& column : records::COLUMNS) {
                    const auto text = record.field(column.name).value_or("");
                    out << (first ? "" : ",");
                    first = false;
                    // Empty times and figures are no value, as the station sends them.
                    if (!text.empty() || column.type == "text") {
                        out << '"' << text << '"';
                    }
                }
                out << '\n';
            }
        }
        std::string columns;
        for (const records::Column& column : records::COLUMNS) {
            columns += (columns.empty() ? "\"" : ", \"") + std::string(column.name) + "\"";
        }

        std::string spool_text = std::string(records::SPOOL_HEADER) + "\n";
        for (const records::Record& record : backlog) {
            spool_text += records::to_line(record) + "\n";
        }

        records::SenderSettings settings;
        settings.connect.conninfo = server.conninfo(database, "station", passfile);
        settings.batch = batch;
        std::vector<double> drains;
        std::vector<double> copies;
        for (int run = 0; run < runs; ++run) {
            server.psql(database, "DROP TABLE IF EXISTS station_records");
            // The backlog as a run leaves it, written at once (each record of a run is flushed
            // on its own; that is the run's cost, not the drain's).
            if (!platform::replace_file(records::spool_path(log), spool_text)) {
                std::fprintf(stderr, "records_bench: cannot write the spool\n");
                return 2;
            }
            const auto start = std::chrono::steady_clock::now();
            auto started = records::Delivery::start(platform::RECORDS_LIBRARY_NAME, settings, log);
            auto* delivery = std::get_if<std::unique_ptr<records::Delivery>>(&started);
            if (delivery == nullptr) {
                std::fprintf(stderr, "records_bench: the delivery did not start: %s\n",
                             std::get<records::StartRefusal>(started).detail.c_str());
                return 2;
            }
            const auto state = (*delivery)->finish();
            drains.push_back(seconds_since(start));
            const std::string rows = server.psql(database, "SELECT count(*) FROM station_records");
            if (state.pending != 0 || rows != std::to_string(count) + "\n") {
                std::fprintf(stderr, "records_bench: %zu left pending, %s rows in the table (%s)\n",
                             state.pending, rows.c_str(), state.problem.c_str());
                return 2;
            }

            server.psql(database, "TRUNCATE station_records");
            const auto copy_start = std::chrono::steady_clock::now();
            const auto copied = testsupport::run_process(
                "/usr/bin/psql", "psql",
                {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                 server.conninfo(database, "station", passfile), "-c",
                 "\\copy station_records (" + columns + ") FROM '" + csv + "' WITH (FORMAT csv)"},
                folder.path(), testsupport::Errors::joined);
            copies.push_back(seconds_since(copy_start));
            if (copied.status != 0) {
                std::fprintf(stderr, "records_bench: psql's \\copy failed: %s\n",
                             copied.output.c_str());
                return 2;
            }
        }
        const double drain = median(drains);
        const double copy = median(copies);
        const bool pass = drain <= GOAL_RATIO * copy;
        std::printf("records: %d pending drained in %.3f s, psql \\copy of the same rows %.3f s\n",
                    count, drain, copy);
        std::printf("records drain against psql \\copy: %.2f times, goal <= %.2f: %s\n",
                    drain / copy, GOAL_RATIO, pass ? "PASS" : "MISS");

        // The desk, with --records and without, in turn; the table made before the first.
        const std::string conninfo = server.conninfo(database, "station", passfile);
        server.psql(database, "DROP TABLE IF EXISTS station_records");
        const auto desk_run = [&](bool with_records) {
            return bench::measure_on_desk(units, bench::DeskOptions{}, [&] {
                std::vector<std::string> argv = {"dravik-fwupdate-station", "--once"};
                if (with_records) {
                    argv.insert(argv.end(), {"--records", conninfo});
                }
                return station::run_station(argv, [] { return sim::HidSimulator::library(); });
            });
        };
        const bench::Sample first = desk_run(true);
        std::vector<bench::Sample> plain;
        std::vector<bench::Sample> sending;
        for (int run = 0; run < runs && first.status == 0; ++run) {
            plain.push_back(desk_run(false));
            sending.push_back(desk_run(true));
        }
        const auto median_sample = [](const std::vector<bench::Sample>& samples) {
            std::size_t next = 0;
            return bench::median_of(static_cast<int>(samples.size()),
                                    [&] { return samples[next++]; });
        };
        const bench::Sample without = median_sample(plain);
        const bench::Sample with = median_sample(sending);
        const std::string rows = server.psql(database, "SELECT count(*) FROM station_records");
        const std::size_t expected_rows = units * (static_cast<std::size_t>(runs) + 1);
        if (first.status != 0 || without.status != 0 || with.status != 0 ||
            rows != std::to_string(expected_rows) + "\n") {
            std::fprintf(stderr,
                         "records_bench: a desk run failed (status %d, %d, %d), or its records "
                         "are not all in the table (%s of %zu)\n",
                         first.status, without.status, with.status, rows.c_str(), expected_rows);
            return 2;
        }
        // What --records adds before the first unit and after the last, whatever the desk: the
        // library loaded, connected, the table checked; and the last try, with nothing pending.
        std::vector<double> starts;
        for (int run = 0; run < runs; ++run) {
            const sim::ScratchFolder empty(sim::ScratchFolder::Enter::no);
            records::SenderSettings desk_settings;
            desk_settings.connect.conninfo = conninfo;
            const auto start = std::chrono::steady_clock::now();
            auto started = records::Delivery::start(platform::RECORDS_LIBRARY_NAME, desk_settings,
                                                    (empty.path() / "station.csv").string());
            auto* delivery = std::get_if<std::unique_ptr<records::Delivery>>(&started);
            if (delivery == nullptr || (*delivery)->finish().pending != 0) {
                std::fprintf(stderr, "records_bench: a delivery with nothing to send failed\n");
                return 2;
            }
            starts.push_back(seconds_since(start));
        }
        const auto n = static_cast<double>(units);
        std::printf("records: a delivery's start and end with nothing to send %.3f s\n",
                    median(starts));
        std::printf(
            "records: %zu units, station --once %.3f s without --records, %.3f s with "
            "(%.2f times); processor time per unit %.2f ms without, %.2f ms with\n",
            units, without.wall, with.wall, with.wall / without.wall, without.cpu / n * 1e3,
            with.cpu / n * 1e3);
        return pass ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "records_bench: %s\n", error.what());
        return 2;
    }
}
