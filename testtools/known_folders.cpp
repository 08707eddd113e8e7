// Writes the profile folders this Wine prefix gives its programs, as one JSON
// line in UTF-8, to the file named on the command line:
//   {"local_appdata":"C:\\users\\...","desktop":"...","programs":"..."}
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "json_text.h"

namespace {

std::wstring folder(int id) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return path;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const std::string line = json_line({{"local_appdata", to_utf8(folder(CSIDL_LOCAL_APPDATA))},
                                        {"desktop", to_utf8(folder(CSIDL_DESKTOPDIRECTORY))},
                                        {"programs", to_utf8(folder(CSIDL_PROGRAMS))}}) +
                             "\n";
    FILE* out = _wfopen(argv[1], L"wb");
    if (!out)
        return 1;
    std::fwrite(line.data(), 1, line.size(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
