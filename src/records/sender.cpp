/*
 * Moves records from the spool to the database on one background thread. run() sleeps until the
 * spool holds something, then has send_batch() connect if needed, prepare the table, insert the
 * oldest records and confirm them to the spool; a failure drops the connection and doubles the
 * pause. The mutex covers the counters, flags and problem text, while the connection and its table
 * flag are left to the thread alone. wake() has to follow each add to the spool, and finish() ends
 * the thread.
 */
#include "records/sender.hpp"

#include <algorithm>
#include <utility>

namespace records {

Sender::Sender(const LibPq& api, Spool& spool, SenderSettings settings,
               std::optional<Connection> connection, std::function<void(const SenderState&)> report)
    : api_(api),
      spool_(spool),
      settings_(std::move(settings)),
      connection_(std::move(connection)),
      report_(std::move(report)),
      thread_([this] { run(); }) {}

Sender::~Sender() {
    (void)finish();
}

// The record went into the spool under the spool's own lock, so this mutex is taken and released
// first: without that, the notice could fall between run()'s check of the size and its sleep, and
// be lost.
void Sender::wake() {
    { const std::lock_guard lock(mutex_); }
    wakeup_.notify_all();
    changed_.notify_all();
}

SenderState Sender::state() const {
    const std::lock_guard lock(mutex_);
    return SenderState{.pending = spool_.size(), .sent = sent_, .problem = problem_};
}

SenderState Sender::wait_until_sent(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An ended thread also ends the wait, since records still pending then would otherwise hold
    // the caller for the whole limit.
    changed_.wait_for(lock, limit, [&] { return spool_.size() == 0 || ended_; });
    return SenderState{.pending = spool_.size(), .sent = sent_, .problem = problem_};
}

SenderState Sender::finish() {
    {
        const std::lock_guard lock(mutex_);
        last_pass_ = true;
    }
    wakeup_.notify_all();
    // The destructor calls this again after an explicit finish(); by then the thread is joined and
    // only the state is read.
    if (thread_.joinable()) {
        thread_.join();
    }
    return state();
}

void Sender::set_problem(std::string problem) {
    SenderState now;
    {
        const std::lock_guard lock(mutex_);
        problem_ = std::move(problem);
        now = SenderState{.pending = spool_.size(), .sent = sent_, .problem = problem_};
    }
    // The lock is released by now, so `report_` may itself call state() without deadlock.
    changed_.notify_all();
    if (report_) {
        report_(now);
    }
}

bool Sender::send_batch() {
    if (!connection_) {
        auto made = connect(api_, settings_.connect);
        if (auto* failure = std::get_if<Failure>(&made)) {
            set_problem(failure->reason);
            return false;
        }
        connection_.emplace(std::move(std::get<Connection>(made)));
        table_ready_ = false;
    }
    if (!table_ready_) {
        if (auto failure = prepare_table(*connection_)) {
            connection_.reset();
            set_problem(failure->reason);
            return false;
        }
        table_ready_ = true;
    }
    // Only this thread confirms, and add() appends at the back, so these records are still the
    // front ones when confirm() removes them by count.
    const std::vector<Record> batch = spool_.oldest(settings_.batch);
    if (auto failure = insert_batch(*connection_, batch)) {
        // Anew on the next try: the table may have been changed under a broken connection.
        connection_.reset();
        set_problem(failure->reason);
        return false;
    }
    {
        // Together, so that no one reads the records gone from the spool but not yet counted.
        const std::lock_guard lock(mutex_);
        (void)spool_.confirm(batch.size());
        sent_ += batch.size();
    }
    set_problem("");
    return true;
}

void Sender::run() {
    auto wait = settings_.first_wait;
    for (;;) {
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            wakeup_.wait(lock, [&] { return last_pass_ || spool_.size() > 0; });
            last = last_pass_;
            if (last && spool_.size() == 0) {
                break;
            }
        }
        if (send_batch()) {
            wait = settings_.first_wait;
            continue;
        }
        std::unique_lock lock(mutex_);
        // `last` was read before the try. If finish() came during it, the wait below returns at
        // once and one more pass follows.
        if (last) {
            break;
        }
        // Records added meanwhile do not cut the wait short; the last pass does.
        wakeup_.wait_for(lock, wait, [&] { return last_pass_; });
        // With the defaults the pauses run 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s from there
        // on.
        wait = std::min(wait * 2, settings_.longest_wait);
    }
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

}  // namespace records
