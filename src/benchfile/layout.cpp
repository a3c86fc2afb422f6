/*
 * Builds every path of the private folder by joining names under "<coding>/.bench". Only
 * MakePrivate touches the disk; the rest is string joining.
 */
#include "benchfile/layout.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"

namespace trelvik::benchfile {

std::string Layout::Private() const { return core::Join(coding_, ".bench"); }

// Mode 0755 is passed to core::MakeDirs. The test shows a second call succeeds when the folder is
// already there.
Status Layout::MakePrivate() const { return core::MakeDirs(Private(), 0755); }

std::string Layout::File(std::string_view name) const { return core::Join(Private(), std::string(name)); }

// For example, key "ab12" gives "<coding>/.bench/profiles/ab12.json".
std::string Layout::Profile(std::string_view key) const {
  return core::Join(Private(), "profiles", std::string(key) + ".json");
}

std::string Layout::Mirror(std::string_view session) const {
  return core::Join(Private(), "mirror", std::string(session) + ".md");
}

// Each session has its own folder, holding a fixed file name.
std::string Layout::RecoveryLedger(std::string_view session) const {
  return core::Join(Private(), "recovery", std::string(session), "active.json");
}

std::string Layout::Lock(std::string_view name) const {
  return core::Join(Private(), "locks", std::string(name) + ".lock");
}

}  // namespace trelvik::benchfile
