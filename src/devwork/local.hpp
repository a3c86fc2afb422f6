#pragma once
// The bench side of a remote execution before it starts: the proof that the
// approved brief is the very file committed at the approved revision,
// unchanged on the repository's main and naming this repository, made with
// git against the bench's own clone; then the session, tool, worktree, the
// durable brief copy and the first message a runner needs. Nothing here
// makes the worktree: the runner does, from the verified commit.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "benchfile/bench.hpp"
#include "brief/brief.hpp"
#include "core/error.hpp"
#include "devwork/contract.hpp"
#include "devwork/journal.hpp"

namespace trelvik::devwork {

// A work or brief check that does not fit this bench, as against a failure
// that may pass. Its text is the reason exactly.
inline constexpr ErrorKind kRefusal{"refusal"};
trelvik::Error refuse(std::string reason);
bool IsRefusal(const trelvik::Error& e);

// A verified brief.
struct Brief {
  benchfile::Repo Repo;
  std::string Base;   // origin/main's commit when verified
  std::string Bytes;  // the brief at the source revision, as git stores it
  std::string SHA256;
  brief::Fields Header;
};

// What a prepared execution hands to the runner starter.
struct Prepared {
  std::string Session;
  std::string Tool;
  std::string Repo;
  std::string RepoPath;
  std::string Base;
  std::string Worktree;
  std::string StatePath;
  std::string BriefFile;
  std::string PromptFile;
  std::string BriefSHA256;
};

// Verifies briefs (the brief checks' attester).
class Attester {
 public:
  virtual ~Attester() = default;
  virtual trelvik::Result<Brief> CheckBrief(std::string_view repository, std::string_view revision,
                                            std::string_view brief_path, std::string_view approved_sha256) = 0;
};

// Prepares an execution before its claim and checks it again before begin.
class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual trelvik::Result<Prepared> Prepare(const Work& work, const std::string& execution_id,
                                            const std::optional<Journal>& journal) = 0;
  virtual trelvik::Status Recheck(const Prepared& prepared, const Work& work) = 0;
};

class Local final : public Preparer, public Attester {
 public:
  std::string DevRoot;
  std::shared_ptr<const benchfile::Config> Bench;

  trelvik::Result<Brief> CheckBrief(std::string_view repository, std::string_view revision,
                                    std::string_view brief_path, std::string_view approved_sha256) override;
  trelvik::Result<Prepared> Prepare(const Work& work, const std::string& execution_id,
                                    const std::optional<Journal>& journal) override;
  trelvik::Status Recheck(const Prepared& prepared, const Work& work) override;

  // The Repos row of `repository` (owner/name, any case), or none.
  std::optional<benchfile::Repo> repoFor(std::string_view repository) const;
};

// The bytes of `path` at `revision` in the clone at `clone`.
trelvik::Result<std::string> blobAt(const std::string& clone, const std::string& revision, const std::string& path);

// The first message for the coding tool of a remote execution.
std::string Prompt(const Work& work, std::string_view execution_id, std::string_view session);

}  // namespace trelvik::devwork
