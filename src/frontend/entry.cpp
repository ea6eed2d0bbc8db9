#include "frontend/entry.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "firmware_set/check.hpp"
#include "hidlink/device.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/write_window.hpp"
#include "unit/failure.hpp"

namespace frontend {
namespace {

// hid_exit on every way out of the entry function.
class HidSession {
public:
    explicit HidSession(const hidlink::HidApi& api) : api_(api), scope_(api) { api_.init(); }
    ~HidSession() { api_.exit(); }
    HidSession(const HidSession&) = delete;
    HidSession& operator=(const HidSession&) = delete;

private:
    const hidlink::HidApi& api_;
    hidlink::ScopedHidApi scope_;
};

// The run's last line, from outside the steps: standard output may have lost its reader during
// a unit's write, and then the line ends the run as any failure does, with nothing more to say.
int end_with(const std::string& line, const std::string& detail = {}) {
    try {
        platform::print_line(line);
        if (!detail.empty()) {
            platform::print_detail("dravik-fwupdate: " + detail);
        }
    } catch (const platform::ExitRequest& request) {
        return request.status;
    }
    return platform::FAILURE_STATUS;
}

}  // namespace

std::optional<platform::RunLock> take_host_run_lock() {
    return platform::take_host_run_lock(platform::host_run_lock_place(), "dravik-fwupdate");
}

int run_with_hid(const HidLoader& load_hid, const ProgramBody& body) {
    const auto library = load_hid();
    if (!library) {
        platform::print_line("ERROR: Could not load the HID library (" +
                             hidlink::hid_library_names() + ")");
        return platform::FAILURE_STATUS;
    }
    try {
        const HidSession session(library->api());
        platform::forget_dropped_lines();
        platform::make_output_line_flushed();
        try {
            return body();
        } catch (const unit::Failed& failed) {
            // A port that the scan could not query, before any unit's own write began; said
            // while the HID library is still in place, as a run that ends at once says it.
            return end_with(failed.failure().line, unit::detail_text(failed.failure()));
        }
    } catch (const platform::ExitRequest& request) {
        return request.status;
    } catch (const hidlink::HidError& error) {
        // An interface that a listing, a lookup or a command could not use.
        return end_with(
            std::string("ERROR: ") + error.what(),
            unit::detail_text(
                {.place = error.path().empty() ? std::string() : "HID interface " + error.path(),
                 .reason = error.what()}));
    } catch (const std::bad_alloc&) {
        return end_with("ERROR: Out of memory");
    } catch (const std::exception& error) {
        // A HidError that no step handled, or a failure of the C++ library itself.
        return end_with(std::string("ERROR: ") + error.what());
    }
}

firmware_set::SetCheck check_firmware_set(const update::FirmwareFiles& files,
                                          const TrustFolders& trust_folders,
                                          const std::vector<std::string>& key_files,
                                          bool describe) {
    auto keys = firmware_set::load_trusted_keys(trust_folders, key_files);
    if (const auto* refused = std::get_if<firmware_set::Refusal>(&keys)) {
        platform::fail(refused->line);
    }
    return firmware_set::check_firmware_set({files.DRAVIK_FW_FILENAME, files.SOLMERE_FW_FILENAME},
                                            std::get<std::vector<firmware_set::TrustedKey>>(keys),
                                            describe);
}

firmware_set::SetCheck check_firmware_set_or_fail(const update::FirmwareFiles& files,
                                                  const TrustFolders& trust_folders) {
    auto check = check_firmware_set(files, trust_folders);
    if (check.refusal) {
        platform::fail(check.refusal->line);
    }
    if (const auto note = firmware_set::unsigned_note(check)) {
        // Standard output keeps the update's own lines; a caller that reads them sees no change.
        platform::print_detail(*note);
    }
    return check;
}

int run_main(const std::vector<std::string>& argv, const HidLoader& load_hid,
             const ActionsFactory& make_actions, const RunLockTaker& take_run_lock,
             const TrustFolders& trust_folders) {
    return run_with_hid(load_hid, [&] {
        const ProgramNames names = make_program_names(argv.empty() ? "" : argv.front());
        const Timestamps timestamps = read_config(names.cfg_name);
        update::FirmwareFiles files = make_firmware_files(timestamps);
        const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1,
                                            argv.end());
        const auto row = match_command(args);
        if (row &&
            (row->command == Command::update_all || row->command == Command::update_by_serial)) {
            // Each file is checked again as it is read for a unit: it may change, or appear,
            // while the run waits for the lock or writes other units.
            files.check = [check = check_firmware_set_or_fail(files, trust_folders)](
                              const update::FirmwareFile& file) {
                return firmware_set::content_failure(check, file.name, bytes_of(file.content));
            };
        }
        // Taken before any unit is touched; the usage line touches none and waits for nobody.
        std::optional<platform::RunLock> lock;
        if (take_run_lock && row) {
            lock = take_run_lock();
        }
        run_command(args, timestamps, names.script_name, make_actions(files));
        return 0;
    });
}

}  // namespace frontend
