// The one-line JSON reports the tools write. Apart from the Windows parts of
// json_text.h, so that the tests can build it too and read what it writes
// with the harness.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A report's object. Its fields stay in the order they are given, as the
// tools' descriptions show them and as `make bench` reads a box's line (what
// the box shows, then what was pressed).
using JsonReport = nlohmann::ordered_json;

// The report as one line of compact JSON, without its line end. Characters
// beyond ASCII go out as they are, in UTF-8.
std::string json_line(const JsonReport& report);
