// Millisecond clock behind every tick count; tests swap in a manual clock.
#pragma once
#include <atomic>
#include <cstdint>

namespace pellix {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds; wraps at 2^32 like the host's tick count.
    virtual uint32_t Milliseconds() = 0;
};

// Steady clock of the host.
Clock& SystemClock();

// The clock in force for the whole process (the system clock unless replaced).
Clock& CurrentClock();
// Replaces the process clock; nullptr restores the system clock.
void SetCurrentClock(Clock* clock);

inline uint32_t NowMilliseconds() { return CurrentClock().Milliseconds(); }

// Clock moved by hand, for timer logic tested in virtual time.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint32_t start = 0) : ms_(start) {}
    uint32_t Milliseconds() override { return ms_.load(); }
    void Set(uint32_t ms) { ms_.store(ms); }
    void Advance(uint32_t ms) { ms_.fetch_add(ms); }

private:
    std::atomic<uint32_t> ms_;
};

// Installs a clock for the lifetime of this object, then restores the one
// that was in force (so scopes may nest).
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) : previous_(&CurrentClock()) { SetCurrentClock(&c); }
    ~ScopedClock() { SetCurrentClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace pellix
