#include "lnkinfo_report.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lnkinfo {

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
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        throw std::runtime_error("cannot make a pipe for lnkinfo");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);

    // Its strings in UTF-8, whatever this process's locale.
    std::vector<std::string> environment_text;
    for (char** variable = environ; *variable; ++variable)
        if (std::string(*variable).rfind("LC_ALL=", 0) != 0)
            environment_text.push_back(*variable);
    environment_text.push_back("LC_ALL=C.UTF-8");
    std::vector<char*> environment;
    for (std::string& variable : environment_text)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    std::string program = "lnkinfo", path = file;
    char* arguments[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "lnkinfo", &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    if (spawned != 0)
        throw std::runtime_error("cannot run lnkinfo (is liblnk-utils installed?)");
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return parse(output, status);
}

}  // namespace lnkinfo
