// Stands in for where.exe: exit 0 when the name is found in the current folder
// or on PATH (as given, or with an extension from PATHEXT), else 1.
// Wine's own where.exe reports success for every name, which would hide a
// launcher that does not look for its interpreter properly.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::vector<std::wstring> split(const std::wstring& list) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= list.size()) {
        size_t separator = list.find(L';', start);
        if (separator == std::wstring::npos)
            separator = list.size();
        if (separator > start)
            parts.push_back(list.substr(start, separator - start));
        start = separator + 1;
    }
    return parts;
}

std::wstring variable(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, &value[0], size));
    return value;
}

bool is_file(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    std::wstring name = argv[1];
    std::wstring extensions = variable(L"PATHEXT");
    if (extensions.empty())
        extensions = L".COM;.EXE;.BAT;.CMD";

    std::vector<std::wstring> folders = {L"."};
    for (const std::wstring& folder : split(variable(L"PATH")))
        folders.push_back(folder);
    for (std::wstring folder : folders) {
        if (folder.size() > 1 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        std::wstring base = folder + L"\\" + name;
        if (is_file(base))
            return 0;
        for (const std::wstring& extension : split(extensions))
            if (is_file(base + extension))
                return 0;
    }
    return 1;
}
