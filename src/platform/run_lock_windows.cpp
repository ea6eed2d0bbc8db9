// The run lock on Windows: a named mutex in the global namespace, which every logon of the
// machine (a service, a second user, a remote desktop) sees under one name.
#include "platform/run_lock.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"
// After <windows.h>, which it needs.
#include <sddl.h>

namespace platform {
namespace {

// Everyone may wait for the mutex and let it go, and nothing more: the default security of a
// named object would keep every other user out, and so let two users' runs cross.
constexpr DWORD TAKE_AND_RELEASE = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr const wchar_t* EVERYONE_TAKES_AND_RELEASES = L"D:(A;;0x00100001;;;WD)";

class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() { ::LocalFree(memory_); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    PSECURITY_DESCRIPTOR* out() { return &memory_; }
    [[nodiscard]] PSECURITY_DESCRIPTOR get() const { return memory_; }

private:
    PSECURITY_DESCRIPTOR memory_ = nullptr;
};

win32::UniqueHandle open_mutex(const std::wstring& name, std::string& reason) {
    LocalMemory descriptor;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            EVERYONE_TAKES_AND_RELEASES, SDDL_REVISION_1, descriptor.out(), nullptr) == 0) {
        reason = "security descriptor: " + win32::error_text(::GetLastError());
        return {};
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    win32::UniqueHandle mutex(::CreateMutexW(&attributes, FALSE, name.c_str()));
    if (!mutex.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // Made by a run of an older version, with the default security: ask only for what a
        // lock needs.
        mutex.reset(::OpenMutexW(TAKE_AND_RELEASE, FALSE, name.c_str()));
    }
    if (!mutex.valid()) {
        reason = wide_to_utf8(name) + ": " + win32::error_text(::GetLastError());
    }
    return mutex;
}

}  // namespace

struct RunLock::Held {
    win32::UniqueHandle mutex;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit Held(win32::UniqueHandle taken) : mutex(std::move(taken)) {}
    ~Held() { (void)::ReleaseMutex(mutex.get()); }
};

RunLock::RunLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

std::optional<RunLock> RunLock::take(const std::string& place, const OnWait& on_wait,
                                     std::string& reason) {
    win32::UniqueHandle mutex = open_mutex(utf8_to_wide(place), reason);
    if (!mutex.valid()) {
        return std::nullopt;
    }
    DWORD waited = ::WaitForSingleObject(mutex.get(), 0);
    if (waited == WAIT_TIMEOUT) {
        // A mutex does not tell who holds it.
        if (on_wait) {
            on_wait(std::nullopt);
        }
        waited = ::WaitForSingleObject(mutex.get(), INFINITE);
    }
    // Abandoned: the run that held it ended without letting it go; it is ours now all the same.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        reason = place + ": " + win32::error_text(::GetLastError());
        return std::nullopt;
    }
    return RunLock(std::make_unique<Held>(std::move(mutex)));
}

RunLock::RunLock(RunLock&&) noexcept = default;
RunLock& RunLock::operator=(RunLock&&) noexcept = default;
RunLock::~RunLock() = default;

std::string host_run_lock_place() {
    return "Global\\dravik-fwupdate-run";
}

}  // namespace platform
