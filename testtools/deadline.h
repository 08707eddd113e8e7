// A time limit for the tools' waits, and the wall clock their reports share.
#pragma once

#include <windows.h>

// Measured on the monotonic clock, so that a wait on a busy machine ends when
// its time is up and not only after as many sleeps as would fit in that time.
class Deadline {
public:
    explicit Deadline(DWORD milliseconds) : end_(GetTickCount64() + milliseconds) {}
    bool passed() const { return GetTickCount64() >= end_; }
    DWORD left() const {
        const ULONGLONG now = GetTickCount64();
        return now < end_ ? static_cast<DWORD>(end_ - now) : 0;
    }

private:
    ULONGLONG end_;
};

// Milliseconds since 1970, the same clock in every process (and, under Wine,
// the host's): for telling which of two things in two processes came first.
inline long long unix_ms() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<long long>(ticks / 10000 - 11644473600000ull);
}
