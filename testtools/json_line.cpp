#include "json_line.h"

std::string json_line(const JsonReport& report) {
    // Bytes that are not UTF-8 become U+FFFD, as a lone surrogate already
    // does on its way from Windows text to UTF-8: no report is ever lost to
    // an exception.
    return report.dump(-1, ' ', false, JsonReport::error_handler_t::replace);
}
