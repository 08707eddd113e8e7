// The JSON string the tools write for a UTF-8 text. Apart from the Windows
// parts of json_text.h, so that the tests can build it too and read what it
// writes with the harness.
#pragma once

#include <string>

// Non-ASCII characters go out as they are, in UTF-8, unless
// escape_non_ascii asks for \uXXXX escapes (a surrogate pair each beyond
// U+FFFF), as a writer bound to ASCII sends them.
std::string json_string(const std::string& utf8, bool escape_non_ascii = false);
