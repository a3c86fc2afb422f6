#pragma once
// The per-user places setup writes to, the program path it records, and how
// folders are written and compared. (Kept apart from the setup run's own
// helpers until the two meet in one header.)

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace trelvik::machine::places {

enum class Os { Darwin, Linux, Windows };
#if defined(__APPLE__)
inline constexpr Os kOs = Os::Darwin;
#else
inline constexpr Os kOs = Os::Linux;
#endif

std::string HomeDir(Os os = kOs);
std::string LocalBin(Os os = kOs);
std::string NpmGlobalBin(Os os = kOs);
// Windows' per-user application-data folders (Local and Roaming):
// under TRELVIK_HOME when that is set, else LOCALAPPDATA or APPDATA, else
// AppData in the home folder.
std::string LocalAppData(Os os = kOs);
std::string RoamingAppData(Os os = kOs);
std::string SelfExe(Os os = kOs);
std::string Tilde(const std::string& path);
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);
Status WriteText(const std::string& path, std::string_view text, int mode);
std::string ComparableDir(std::string_view dir, Os os = kOs);
bool OnProcessPath(std::string_view dir, Os os = kOs);
void PrependProcessPath(const std::string& dir, Os os = kOs);
std::string Fingerprint(const std::vector<std::string>& texts);
std::string ReadRecord(const std::string& path, std::string_view key);

std::string HostName();

}  // namespace trelvik::machine::places

namespace trelvik::machine {
using namespace places;
}  // namespace trelvik::machine
