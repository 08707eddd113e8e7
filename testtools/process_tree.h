// Follows a process and everything it starts, through a job object: once the
// job has no process left, nothing in that tree can start anything more.
#pragma once

#include <windows.h>

#include "deadline.h"

class ProcessTree {
public:
    ProcessTree() {
        // Wine starts its desktop process from the first program that needs
        // it. Started from inside the tree, it would keep the tree alive, so
        // make sure it is up before anything joins.
        GetDesktopWindow();
        job_ = CreateJobObjectW(nullptr, nullptr);
    }
    ~ProcessTree() {
        if (job_)
            CloseHandle(job_);
    }
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // Every process it starts from now on belongs to the tree too.
    bool add(HANDLE process) { return job_ && AssignProcessToJobObject(job_, process); }

    // True once no process of the tree is left, false when the time is up.
    bool wait_until_ended(DWORD timeout_ms) const {
        const Deadline deadline(timeout_ms);
        for (;;) {
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts = {};
            if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &counts,
                                           sizeof counts, nullptr))
                return false;
            if (counts.ActiveProcesses == 0)
                return true;
            if (deadline.passed())
                return false;
            Sleep(20);
        }
    }

private:
    HANDLE job_ = nullptr;
};
