#include "lnkinfo_report.h"

#include <sstream>
#include <stdexcept>

#include "wine_harness.h"

namespace lnkinfo {

namespace fs = std::filesystem;

namespace {

// The labels whose values the escaping releases print with doubled backslashes.
bool is_escaped_path(const std::string& label) { return label == "Local path" || label == "Working directory"; }

std::string unescaped(const std::string& value, const std::string& label) {
    std::string plain;
    for (size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\\') {
            if (at + 1 >= value.size() || value[at + 1] != '\\')
                throw std::runtime_error("lnkinfo's " + label + " holds an escape this reader does not know: " + value);
            ++at;
        }
        plain += value[at];
    }
    return plain;
}

long release_of(const std::string& output) {
    const std::string first_line = output.substr(0, output.find('\n'));
    const std::string name = "lnkinfo ";
    if (first_line.compare(0, name.size(), name) == 0) {
        const std::string digits = first_line.substr(name.size());
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            return std::stol(digits);
    }
    throw std::runtime_error("lnkinfo's report does not start with its version line: " + first_line);
}

}  // namespace

std::vector<std::string> Report::values(const std::string& label) const {
    std::vector<std::string> found;
    for (const Field& field : fields)
        if (field.label == label)
            found.push_back(field.value);
    return found;
}

std::optional<std::string> Report::first(const std::string& label) const {
    for (const Field& field : fields)
        if (field.label == label)
            return field.value;
    return std::nullopt;
}

Report parse(const std::string& output, int status) {
    Report report;
    report.status = status;
    report.output = output;
    report.release = release_of(output);
    const bool escapes_paths = report.release >= kFirstEscapingRelease;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t label_start = line.find_first_not_of('\t');
        const size_t colon = line.find(':');
        if (label_start == std::string::npos || colon == std::string::npos || colon < label_start)
            continue;
        std::string label = line.substr(label_start, colon - label_start);
        label.erase(label.find_last_not_of("\t ") + 1);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (escapes_paths && is_escaped_path(label))
            value = unescaped(value, label);
        report.fields.push_back({label, value});
    }
    return report;
}

Report read(const std::string& file) {
    const wine_harness::TemporaryFolder scratch("lnkinfo-report-");
    const fs::path output = scratch.path() / "report.txt";
    // Its strings in UTF-8, whatever this process's locale.
    const std::optional<int> status = wine_harness::run({"lnkinfo", fs::absolute(file).string()},
                                                        {{"LC_ALL", "C.UTF-8"}}, scratch.path(), output,
                                                        std::chrono::seconds(30));
    const std::string text = wine_harness::read_file(output);
    if (!status)
        throw std::runtime_error("lnkinfo did not end within 30 s on " + file);
    if (text.empty())
        throw std::runtime_error("lnkinfo printed nothing (is liblnk-utils installed?), status " +
                                 std::to_string(*status));
    return parse(text, *status);
}

}  // namespace lnkinfo
