// Names, branches, paths and refs that begin with "-" never reach git or gh
// as options: every command that carries one is run through a git and a gh
// on PATH that note their arguments (git then runs the real git), and each
// noted call is read the way git and gh read their arguments.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "effects/git_fixture.hpp"
#include "effects/release.hpp"
#include "effects/repo.hpp"
#include "effects/test_stubs.hpp"
#include "ghfacts/ghfacts.hpp"
#include "runner/worktree.hpp"
#include "ui/color.hpp"

namespace trelvik::runner {
namespace {

using Call = std::vector<std::string>;

// The switches of the commands run here that take the next argument as
// their value, whatever it begins with.
const std::set<std::string, std::less<>> kTakesValue = {"-C", "-c",    "-b",        "-m",    "-H",
                                                        "-f", "--repo", "--pattern", "--dir", "--json"};

// The arguments of `call` that begin with `value` and would be read as an
// option: before any "--", and not the value of the switch in front.
std::vector<std::string> ReadAsOptions(const Call& call, const std::string& value) {
  std::vector<std::string> found;
  for (size_t i = 0; i < call.size(); ++i) {
    if (call[i] == "--") break;
    if (i > 0 && kTakesValue.contains(call[i - 1])) continue;
    if (call[i].starts_with(value)) found.push_back(call[i]);
  }
  return found;
}

std::string Joined(const Call& call) { return core::JoinWords(call, " "); }

class DashedNamesTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    ui::InitColor(false);
    const auto git = core::LookPath("git");
    ASSERT_TRUE(git.has_value());
    const std::string bin = Path("bin");
    git_ = effects::stubs::MakeStub(bin, "git", "exec " + core::ShellQuote(*git) + " \"$@\"\n");
    gh_ = effects::stubs::MakeStub(bin, "gh", "exit 1\n");
    env_.Set("PATH", bin + ":/usr/bin:/bin");
    MakeOrigin();
    clone_ = Clone("dev/app");
  }

  // Every call to git and gh since the test began.
  std::vector<Call> Calls() const {
    std::vector<Call> calls = git_.Calls();
    for (Call& call : gh_.Calls()) {
      call.insert(call.begin(), "gh");
      calls.push_back(std::move(call));
    }
    return calls;
  }

  effects::stubs::Stub git_, gh_;
  std::string clone_;
};

TEST_F(DashedNamesTest, NoCommandReadsANameAsAnOption) {
  const std::string kName = "--upload-pack=touch${IFS}pwned;false";
  struct Case {
    const char* what;
    std::function<void()> arrange;  // before the step; its own calls are not looked at
    std::function<void()> step;
    std::vector<std::string> carried;  // words of the calls that must carry the name
  } cases[] = {
      {"fetch and probe of a session's branch on origin", [] {},
       [&] { EXPECT_FALSE(RemoteBranch(clone_, kName, true)); },
       {"fetch", "show-ref"}},
      {"probe of a local branch", [] {}, [&] { EXPECT_FALSE(LocalBranch(clone_, kName)); }, {"show-ref"}},
      {"worktree on the local branch",
       [&] { Git({"-C", clone_, "update-ref", "refs/heads/" + kName, "HEAD"}); },
       [&] { WorktreeAt(clone_, Path("dev/wt-a"), kName, "", ""); },
       {"worktree"}},
      {"worktree on a new branch from the brief's base", [] {},
       [&] { WorktreeAt(clone_, Path("dev/wt-b"), "250301_b", "", kName); },
       {"worktree"}},
      {"brief import onto the session's branch",
       [&] { Write("plan/s.md", "# s\n"); },
       [&] { BriefImport(clone_, kName, Path("plan/s.md")); },
       {"add", "commit"}},
      {"pull of a branch", [] {}, [&] { EXPECT_FALSE(effects::GitPull(clone_, kName).OK); }, {"pull"}},
      {"removal of a worktree", [] {},
       [&] { EXPECT_FALSE(effects::RemoveWorktree(clone_, kName).has_value()); },
       {"worktree"}},
      {"clone of a repository by the runner", [] {},
       [&] { EXPECT_FALSE(runner::Clone(Path("dev"), kName, Path("dev/new")).has_value()); },
       {}},
      {"clone of a repository", [] {},
       [&] { EXPECT_FALSE(effects::GhClone(Path("dev"), kName, Path("dev/new")).has_value()); },
       {}},
      {"pull request of a session on review hold", [] {},
       [&] { EXPECT_EQ(ghfacts::ReviewHold("o/a", kName), ""); },
       {}},
      {"release file through gh", [] {},
       [&] {
         EXPECT_FALSE(effects::detail::DownloadReleaseAsset("o/a", kName, "SUMS", "", Path("dev/SUMS"), {})
                          .has_value());
       },
       {}},
  };
  for (const Case& c : cases) {
    c.arrange();
    const size_t before = Calls().size();
    c.step();
    const std::vector<Call> all = Calls();
    const std::vector<Call> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    for (const Call& call : calls) {
      EXPECT_EQ(ReadAsOptions(call, kName), std::vector<std::string>{}) << c.what << ": " << Joined(call);
    }
    for (const std::string& word : c.carried) {
      const bool carried = std::any_of(calls.begin(), calls.end(), [&](const Call& call) {
        return std::find(call.begin(), call.end(), word) != call.end() &&
               Joined(call).find(kName) != std::string::npos;
      });
      EXPECT_TRUE(carried) << c.what << ": no " << word << " carried the name";
    }
  }
  EXPECT_FALSE(core::Exists(Path("dev/app/pwned")));
}

}  // namespace
}  // namespace trelvik::runner
