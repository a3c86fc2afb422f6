// The binding step of the setup run: an unbound bench is bound to the
// person's profile in the planning folder, which is made when the folder is
// missing or empty and only checked when it holds something.

#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/paths.hpp"
#include "machine/profile.hpp"
#include "machine/run.hpp"
#include "machine/signin.hpp"
#include "machine/tools.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {

void BindStep(Run& r, const benchfile::Config* bench, const std::string& benchPath, const std::string& planning) {
  if (bench == nullptr || benchPath.empty()) return;
  if (!bench->UserIdentity.empty() && !bench->UserProfile.empty()) {
    if (r.opts.bind) {
      ui::Println();
      ui::Println("This bench is already bound to " + bench->UserProfile + ".");
    }
    return;
  }
  const std::string identity = VerifiedIdentity(Locate("gh").Path);
  if (identity.empty()) {
    r.unfinished.emplace_back("personal profile (it needs gh signed in)");
    return;
  }
  if (!core::IsDir(planning)) {
    r.unfinished.emplace_back("personal profile (the planning folder is not reachable)");
    return;
  }

  r.step("Personal profile", "it says which projects you work on; every bench you use reads the same one");
  const std::string id = accountOf(identity);
  std::string folder = proposedProfile(planning, identity);
  r.say("Profile folder for GitHub account " + id + ": " + folder);
  if (r.interactive) {
    auto [answer, ok] = r.read("Enter to use it, or type another folder");
    // A relative folder means one below where the person typed it; BENCH.md
    // keeps it absolute, since every later reader starts somewhere else.
    const std::string typed = TrimQuotes(answer);
    if (ok && !typed.empty()) folder = core::Absolute(typed);
  }

  const Binding b = bindProfile(benchPath, r.codingFolder, planning, identity, folder);
  for (const std::string& line : b.lines) {
    r.say(line);
    r.outside.push_back(line);
  }
  if (!b.status) {
    ++r.failed;
    ui::Println("  " + ui::Warn("not bound: " + b.status.error().message));
    r.unfinished.emplace_back("personal profile");
    return;
  }
  r.written.push_back(benchPath + "   (UserIdentity and UserProfile)");
}

}  // namespace trelvik::machine
