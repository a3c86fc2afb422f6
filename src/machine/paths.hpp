#pragma once
// The per-user folders setup writes into, the program path it records,
// folder comparison, and the small text helpers every step shares. Nothing
// here keeps state; every call reads the environment afresh.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "machine/machine.hpp"

namespace trelvik::machine {

// TRELVIK_HOME when set, else HOME (USERPROFILE on Windows); empty when
// neither is set.
std::string HomeDir(Os os = kOs);
// TRELVIK_HOME/AppData/Local, else LOCALAPPDATA, else home/AppData/Local.
std::string LocalAppData(Os os = kOs);
// TRELVIK_HOME/AppData/Roaming, else APPDATA, else home/AppData/Roaming.
std::string RoamingAppData(Os os = kOs);
// home/.local/bin on every platform.
std::string LocalBin(Os os = kOs);
// npm's global folder of programs: with npm_config_prefix set, that prefix
// (Windows) or its "bin"; without it roaming/npm on Windows, else empty.
std::string NpmGlobalBin(Os os = kOs);
// The program path setup records: TRELVIK_EXE as given, else the running
// program's own path with links resolved, else "trelvik".
std::string SelfExe(Os os = kOs);
// "~/" and the path relative to the home folder when it lies strictly
// inside it; otherwise the path unchanged.
std::string Tilde(const std::string& path);
// Whether the path (links followed) can be examined and is not / is a folder.
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);

// Writes a person's or a bench's file whole: parent folders are made (0755),
// a linked target is resolved so the link stays a link, the text goes into a
// temporary file beside the real target, is flushed to disk and renamed over
// it. An existing file keeps its mode; a new one gets `mode`; a mode with an
// execute bit is always applied. A failure leaves the old file as it was.
Status WriteText(const std::string& path, std::string_view text, int mode);

// The form in which two folder texts are compared: variables expanded,
// blanks and quotes trimmed, absolute, cleaned, without trailing separators,
// lower-cased on macOS and Windows.
std::string ComparableDir(std::string_view dir, Os os = kOs);
// Whether `path` is `folder` or lies below it, both in the comparable form
// (core::Within's order); never when either text is empty.
bool Within(std::string_view folder, std::string_view path, Os os = kOs);
// The text without trailing separators; a root ("/", "\\") stays itself.
std::string WithoutTrailingSeparators(std::string path);
// %NAME% references: APPDATA, USERPROFILE and LOCALAPPDATA (any case) follow
// TRELVIK_HOME; other names take their variable when it exists.
std::string ExpandPercent(std::string_view text, Os os = kOs);
// %NAME% references, then $NAME, ${NAME} and the one-character shell names;
// HOME takes the home folder.
std::string ExpandVars(std::string_view text, Os os = kOs);
// Whether the folder is on this process's PATH (compared comparably).
bool OnProcessPath(std::string_view dir, Os os = kOs);
// Puts the folder in front of this process's PATH unless it is on it.
void PrependProcessPath(const std::string& dir, Os os = kOs);
// The first 16 upper-case hex digits of the SHA-256 of the texts joined by
// line feeds.
std::string Fingerprint(const std::vector<std::string>& texts);
// The value of the first "key: value" line with a non-empty value (the key
// in exactly that case, blanks allowed around it); empty when none.
std::string ReadRecord(const std::string& path, std::string_view key);
// The first line that is not blank, untrimmed; empty when none.
std::string FirstNonEmpty(std::string_view text);
// The last line of the trimmed text, trimmed; empty for a blank text.
std::string LastNonEmpty(std::string_view text);
// A typed text with blanks around it trimmed, then double quotes, then single
// quotes.
std::string TrimQuotes(std::string_view text);
// Whether a person's answer, blanks around it trimmed, is y or yes in any
// letter case.
bool IsYes(std::string_view answer);

// The path separator and the PATH list separator of a platform.
char PathSep(Os os = kOs);
char ListSep(Os os = kOs);

// The parts joined as the platform joins a path: with a backslash on
// Windows (trailing separators of the part before dropped), else as
// core::Join does. An empty first part leaves the second as it is.
std::string JoinFor(Os os, std::initializer_list<std::string_view> parts);

}  // namespace trelvik::machine
