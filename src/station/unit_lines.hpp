#pragma once
// The update steps print their lines and fail through the process-wide output. In the station
// many units are written at once, each by its own thread: this sink hands each line to the unit
// whose thread printed it.
#include <optional>
#include <string>
#include <string_view>

#include "platform/output.hpp"

namespace station {

// What one unit's worker makes of the lines its steps print.
class UnitListener {
public:
    UnitListener() = default;
    UnitListener(const UnitListener&) = delete;
    UnitListener& operator=(const UnitListener&) = delete;
    virtual ~UnitListener() = default;
    virtual void on_line(std::string_view line) = 0;
};

// "PROGRESS: 38%" gives 38; any other line no value.
std::optional<int> progress_percent(std::string_view line);

// In place for the station's whole run, set before any worker starts. A line printed by a thread
// that listens goes to its listener; an "ERROR: " line of any other thread goes on to `fallback`
// (the run is ending with it), and other lines are dropped: the station's own output is its view.
class UnitLines final : public platform::LineSink {
public:
    explicit UnitLines(platform::LineSink& fallback) : fallback_(fallback), scope_(*this) {}
    void write_line(std::string_view line) override;

    // The calling thread's lines go to `listener` while it lives.
    class Listening {
    public:
        explicit Listening(UnitListener& listener);
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

    private:
        UnitListener* previous_;
    };

private:
    platform::LineSink& fallback_;
    platform::ScopedLineSink scope_;
};

}  // namespace station
