// UTF-8 JSON strings from Windows text, and the file the tools write their
// one-line reports to.
#pragma once

#include <windows.h>

#include <string>

#include "json_string.h"

inline std::string to_utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string result(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0],
                        size, nullptr, nullptr);
    return result;
}

inline std::string json_string(const std::wstring& text) { return json_string(to_utf8(text)); }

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
    void write(const std::string& line) {
        std::string with_end = line + "\n";
        DWORD written = 0;
        WriteFile(file_, with_end.data(), static_cast<DWORD>(with_end.size()), &written, nullptr);
        FlushFileBuffers(file_);
    }

private:
    HANDLE file_;
};
