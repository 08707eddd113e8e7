#include "json_string.h"

#include <nlohmann/json.hpp>

std::string json_string(const std::string& utf8, bool escape_non_ascii) {
    // Bytes that are not UTF-8 become U+FFFD, as a lone surrogate already
    // does on its way from Windows text to UTF-8: no report is ever lost to
    // an exception.
    return nlohmann::json(utf8).dump(-1, ' ', escape_non_ascii, nlohmann::json::error_handler_t::replace);
}
