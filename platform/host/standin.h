// Shared by the stand-ins, and the handle the tests hold them by.
#pragma once

#include <string>
#include <vector>

#include "platform/win_api.h"

namespace standin {

// Reads the stand-ins' settings from the environment and forgets all earlier
// state (open apartments, transcript, scripted answers). A profile that is not
// on the drive yet is made with the folders a new Windows profile has: Local
// AppData, Desktop and the Start menu's Programs.
//   FENOLA_SETUP_ROOT        the folder that plays drive C:
//   FENOLA_SETUP_FAILPOINTS  comma-separated operations that must fail
//   FENOLA_SETUP_TRANSCRIPT  a file that receives one JSON line per dialog
//                            and per ShellExecuteW
//   FENOLA_SETUP_USER        the profile's user name (default: the login name)
//   FENOLA_SETUP_DESKTOP     where the Desktop is now, when it has been moved
//                            away from <profile>\Desktop (as OneDrive's
//                            folder backup does)
// Returns false, with the reason in error, for a fail point it does not know
// or a profile it cannot make.
bool Reset(std::string& error);

// True when the named operation is on the fail-point list.
bool Fails(const char* operation);

// Dialog answers come from standard input unless a test hands them over here,
// one answer a line ("y", "n", or empty for OK).
void AnswerFrom(const std::string& lines);
void AnswerFromStandardInput();

// Everything appended to the transcript since Reset, whether or not it also
// goes to a file.
const std::string& Transcript();
void Record(const std::string& jsonLine);

// Counts the tests use to see that every apartment, object and file handle
// is given back.
int OpenApartments();
int& ApartmentCount();
int LiveComObjects();
void ComObjectCreated();
void ComObjectDestroyed();
int OpenFileHandles();
void CloseAllFiles();

// The calls whose order and arguments matter, one "Name(arguments)" each,
// in the order they were made since Reset: like a relay trace on Windows.
const std::vector<std::string>& CallTrace();
void Trace(const std::string& call);

// Text and paths
std::string ToUtf8(const WCHAR* text);
std::u16string FromUtf8(const std::string& text);
std::string JsonString(const std::string& utf8);
std::string Hex(uint32_t value);  // "0x1f"

// The simulated drive, and the Windows form of the user's profile on it.
std::string DriveRoot();
std::u16string ProfileFolder();
// Where a profile folder (a CSIDL) is when it has never been moved; empty for
// one the stand-ins do not know.
std::u16string DefaultFolder(int folder);
// Where the Desktop is now: FENOLA_SETUP_DESKTOP, or <profile>\Desktop.
std::u16string CurrentDesktopFolder();
// "C:\a\b" -> "<drive root>/a/b". False for anything not on drive C:.
bool HostPath(const WCHAR* windowsPath, std::string& hostPath);
bool IsFolder(const std::string& hostPath);

}  // namespace standin
