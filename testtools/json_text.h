// UTF-8 from Windows text for the tools' JSON reports, and the file they
// write their one-line reports to.
#pragma once

#include <windows.h>

#include <string>

#include "json_line.h"

inline std::string to_utf8(const std::wstring& text) {
    // WideCharToMultiByte fails on a zero length, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures. Since the length is passed explicitly, no terminating null is
    // counted: "é" is one UTF-16 unit and gives size 2.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string result(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0],
                        size, nullptr, nullptr);
    return result;
}

// A report of JSON lines, each readable as soon as it is written.
class JsonLines {
public:
    explicit JsonLines(const std::wstring& path)
        : file_(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~JsonLines() {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    bool ok() const { return file_ != INVALID_HANDLE_VALUE; }
    void write(const JsonReport& report) {
        const std::string with_end = json_line(report) + "\n";
        DWORD written = 0;
        WriteFile(file_, with_end.data(), static_cast<DWORD>(with_end.size()), &written, nullptr);
        FlushFileBuffers(file_);
    }

private:
    HANDLE file_;
};
