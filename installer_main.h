// The setup's entry point is WinMain; CreateLink is shared with the tests.
#pragma once

#include "platform/win_api.h"

// Saves a shortcut to target at linkFile. workingFolder may be null, which
// leaves the shortcut's working folder unset. Returns the first failure among
// creating the shell-link object, reaching its IPersistFile and saving, or
// the save's own result.
HRESULT CreateLink(LPCWSTR target, LPCWSTR linkFile, LPCWSTR description, LPCWSTR workingFolder);
