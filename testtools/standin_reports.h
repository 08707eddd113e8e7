// The JSON lines that every build of command_standin.cpp writes. Apart from
// it, since it is built once per behaviour: the JSON library is then compiled
// once for them all.
#pragma once

#include <string>

// Appends this run's line to the file named by FENOLA_TEST_LOG, when it names
// one: {"program":"py","cwd":"C:\\...","args":["main.py"],"command_line":"..."}
void log_run(int argc, wchar_t** argv);

// Writes {"ended_ms":T} (unix_ms, now) to a new file at path.
void report_app_ended(const std::wstring& path);
