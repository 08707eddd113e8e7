// lnkinfo (Debian's liblnk-utils) reads a shortcut file independently of our
// encoder and of Wine's shell; this runs it and reads its report, the same
// way for every test that asks it.
//
// Its report is one value a line, "<tabs><label><tabs>: <value>". Releases
// differ in how they print a path: up to 20181227 (Debian 12) as it is;
// 20240423 (Debian 13) doubles each backslash in the paths of its link
// information ("Local path", "Working directory"), though not in the
// description nor in the shell items' names. Which form a report has is read
// from the version line lnkinfo prints first, never guessed from a path, and
// the values given here are the paths as they are in the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lnkinfo {

// The first release known to double the backslashes in a path.
constexpr long kFirstEscapingRelease = 20240423;

struct Field {
    std::string label;
    std::string value;
};

struct Report {
    int status = -1;     // lnkinfo's exit status; -1 when it could not be run
    std::string output;  // as printed, for failure messages
    long release = 0;    // from its version line, "lnkinfo 20181227"
    std::vector<Field> fields;  // in the report's order, each value as it is in the file

    std::vector<std::string> values(const std::string& label) const;
    std::optional<std::string> first(const std::string& label) const;
};

// Reads what lnkinfo printed. Throws std::runtime_error when the report has
// no version line, or a path holds an escape this reader does not know.
Report parse(const std::string& output, int status = 0);

// Runs lnkinfo (from PATH, with UTF-8 output) on `file` and reads its report.
// Throws std::runtime_error when it cannot be run or its report not read; a
// status other than 0, as for a file that is not there, is left to the caller.
Report read(const std::string& file);

}  // namespace lnkinfo
