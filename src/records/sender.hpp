#pragma once
// Sends the spool's records to the database on a thread of its own, oldest first, in batches,
// waiting longer after each failure: a slow or absent database never holds up anything else.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/database.hpp"
#include "records/spool.hpp"

namespace records {

struct SenderSettings {
    ConnectSettings connect{};
    std::size_t batch = 1000;
    // After a failure the sender waits `first_wait`, then twice as long each time, up to
    // `longest_wait`.
    std::chrono::milliseconds first_wait{500};
    std::chrono::milliseconds longest_wait{30000};
};

// What the sender has to say: how many records wait, and why when they cannot be sent.
struct SenderState {
    std::size_t pending = 0;
    std::size_t sent = 0;   // confirmed by the database in this run
    std::string problem{};  // empty while nothing stands in the way
    bool operator==(const SenderState&) const = default;
};

class Sender {
public:
    // `connection` is one made at start, when there was one. `report`, when given, is called on
    // the sender's thread each time its state changes.
    Sender(const LibPq& api, Spool& spool, SenderSettings settings,
           std::optional<Connection> connection = std::nullopt,
           std::function<void(const SenderState&)> report = {});
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // A record was added to the spool.
    void wake();
    [[nodiscard]] SenderState state() const;
    // Waits until nothing is pending, for at most `limit`; the state then.
    SenderState wait_until_sent(std::chrono::milliseconds limit);
    // One last try at everything pending, at once whatever the wait, then the thread ends; the
    // state at the end.
    SenderState finish();

private:
    void run();
    // One batch: connects and makes the table ready when needed. False on a failure.
    bool send_batch();
    void set_problem(std::string problem);

    const LibPq& api_;
    Spool& spool_;
    SenderSettings settings_;
    std::optional<Connection> connection_;
    bool table_ready_ = false;
    std::function<void(const SenderState&)> report_;

    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    std::condition_variable changed_;
    bool last_pass_ = false;
    bool ended_ = false;
    std::size_t sent_ = 0;
    std::string problem_{};
    std::thread thread_;
};

}  // namespace records
