#pragma once
// Whether the tools that need the person's account (gh, Claude Code, Codex,
// wrangler) are signed in, from cheap evidence (variables, the tools' own
// files, the bench's gh sign-in cache) or, for gh, a live question; and
// signing one in with the tool's own command at the terminal.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/machine.hpp"
#include "machine/tools.hpp"

namespace trelvik::machine {

// "" when signed in, "not signed in" otherwise. `probe` asks gh itself.
std::string SignInProblem(std::string_view tool, const std::string& codingFolder, bool probe, Os os = kOs);
std::string GhConfigDir(Os os = kOs);
std::vector<std::string> WranglerConfigs(Os os = kOs);
// The bench's gh sign-in cache; none without a coding folder or file.
std::optional<std::map<std::string, std::string>> GhAuthCache(const std::string& codingFolder);
// The account gh names in "auth status"; none when gh reports a failure.
std::string GhAccount(const std::string& ghPath);
// "github:" and the numeric user id gh reports, or empty.
std::string VerifiedIdentity(const std::string& ghPath);

using Say = std::function<void(std::string_view)>;
using Ask = std::function<std::pair<std::string, bool>(std::string_view prompt)>;
// Offers and runs one tool's sign-in; true when it is signed in afterwards.
bool SignIn(const Spec& row, const Ask& read, const Say& say);

}  // namespace trelvik::machine
