// A time limit for the tools' waits.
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
