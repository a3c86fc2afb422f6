// Loading the board of a launcher run, re-reading it before a reply, the
// freshening of pull-request facts that came from the cache, and the
// After-gate refresh that fetches clones.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "benchfile/bench.hpp"
#include "board/fanout.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "gate/gate.hpp"
#include "launcher/launcher.hpp"
#include "nativecall/nativecall.hpp"
#include "projects/context.hpp"
#include "projects/identity.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {
namespace {

using namespace std::chrono_literals;

// GitHub answers are awaited at load until this long after the process
// started; the cache answers for the rest.
constexpr auto kLoadDeadline = 900ms;
// The longest a reply waits for live answers.
constexpr auto kFreshenWait = 20s;
// File times on some volumes (synced or network folders) count whole
// seconds, so two writes within one second can look alike; a record whose
// file changed that recently is read again at the next reload rather than
// trusted. File times that count fractions of a second move with every
// write, give or take the kernel's clock tick.
constexpr auto kCoarseSlack = 2s;
constexpr auto kFineSlack = 50ms;

long long nanos(const struct timespec& ts) { return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec; }

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const struct timespec mtime = st.st_mtimespec, ctime = st.st_ctimespec;
#else
  const struct timespec mtime = st.st_mtim, ctime = st.st_ctim;
#endif
  return FileStamp{nanos(mtime), nanos(ctime), static_cast<long long>(st.st_size),
                   static_cast<unsigned long long>(st.st_ino)};
}

long long wallNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool fineTimes(const FileStamp& stamp) {
  return stamp.MTimeNs % 1000000000 != 0 || stamp.CTimeNs % 1000000000 != 0;
}

// Whether the look of a file, taken before it was read, still tells a later
// change apart once the file was last changed before `reference`.
bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point reference) {
  const long long limit = wallNanos(reference - (fineTimes(stamp) ? std::chrono::nanoseconds(kFineSlack)
                                                                   : std::chrono::nanoseconds(kCoarseSlack)));
  return stamp.MTimeNs < limit && stamp.CTimeNs < limit;
}

// Whether a record not looked at since the load may have changed after
// the load read it: a file that appeared, vanished, or was written since
// shortly before the load began.
bool sinceLoad(const L& l, const board::Session& s, const std::optional<FileStamp>& look) {
  if (!look) return s.Record.has_value();
  return !settled(*look, l.loadBegan);
}

long long millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

namespace detail {

Status load(L& l, ghfacts::Pending* pending, bool gh) {
  const auto started = std::chrono::steady_clock::now();
  const auto wallStarted = std::chrono::system_clock::now();
  auto loaded = board::Load(l.Bench, l.Ctx, l.Opt.Tool, l.Opt.All, l.Context.clock);
  if (!loaded) return std::unexpected(loaded.error());
  board::Board& b = *loaded;
  if (l.Opt.Verbose) {
    ui::FlushOut();
    std::fprintf(stderr, "  folders and records %lld ms\n", millisSince(started));
  }

  b.GhAvailable = gh;
  const gate::Need inputs = b.GateInputs();
  for (const std::string& name : gate::CachedFinished(l.Bench->DevRoot)) b.Finished.insert(name);
  // The gate judges the clones as they are on disk: nothing is fetched and
  // GitHub is asked nothing for the gate at load.
  b.Resolve(pending, processStart() + kLoadDeadline, gate::NoGitHub(), gate::LocalFetched(gate::Paths(inputs)),
            inputs);
  // The finished cache wins over a verdict drawn from a clone not fetched.
  bool replaced = false;
  for (auto& [name, verdict] : b.Gate) {
    if (verdict.Finished || !b.Finished.contains(core::Lower(name))) continue;
    gate::Verdict finished;
    finished.Finished = true;
    finished.Repo = verdict.Repo;
    verdict = std::move(finished);
    replaced = true;
  }
  // Resolve has just worked the rows out; only a replaced verdict changes them.
  if (replaced) b.Rederive();
  if (l.Opt.Verbose) {
    ui::FlushOut();
    std::fprintf(stderr, "  + gh and states %lld ms\n", millisSince(started));
  }

  l.Board = std::move(b);
  // Each record was read after this moment; the first reload compares the
  // record files' times with it instead of looking at them all now.
  l.recordStamps.clear();
  l.loadBegan = wallStarted;
  return {};
}

void reload(L& l) {
  if (!l.Board) return;
  board::Board& b = *l.Board;
  const std::vector<board::SessionPtr>& sessions = b.Sessions;

  // First every look, concurrently: whether the session file is still
  // there, and how its record file looks. The look is taken before the
  // read, so a change during the read shows as a different look next time.
  const auto looked = std::chrono::system_clock::now();
  std::vector<char> present(sessions.size());
  std::vector<std::optional<FileStamp>> looks(sessions.size());
  board::detail::ForEachBounded(sessions.size(), board::detail::kReadConcurrency, [&](size_t i) {
    struct stat st {};
    present[i] = ::stat(sessions[i]->Path.c_str(), &st) == 0;
    if (present[i]) looks[i] = stampOf(sessions[i]->StatePath);
  });

  // Then the records whose file changed since it was last read.
  std::vector<size_t> changed;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!present[i]) continue;
    const board::Session& s = *sessions[i];
    auto known = l.recordStamps.find(s.StatePath);
    if (known != l.recordStamps.end()) {
      if (!(known->second == looks[i].value_or(FileStamp{}))) changed.push_back(i);
    } else if (sinceLoad(l, s, looks[i])) {
      changed.push_back(i);
    } else {
      l.recordStamps[s.StatePath] = looks[i].value_or(FileStamp{});
    }
  }
  board::detail::ForEachBounded(changed.size(), board::detail::kReadConcurrency, [&](size_t k) {
    board::Session& s = *sessions[changed[k]];
    s.Record = s.StatePath.empty() ? std::nullopt : state::Read(s.StatePath);
  });
  for (size_t i : changed) {
    const std::string& path = sessions[i]->StatePath;
    if (!looks[i]) {
      l.recordStamps[path] = FileStamp{};
    } else if (fineTimes(*looks[i]) || settled(*looks[i], looked)) {
      l.recordStamps[path] = *looks[i];
    } else {
      l.recordStamps.erase(path);
    }
  }

  std::vector<board::SessionPtr> kept;
  kept.reserve(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (present[i]) {
      kept.push_back(sessions[i]);
    } else {
      b.ByName.erase(sessions[i]->Name);
    }
  }
  b.Sessions = std::move(kept);
  b.Rederive();
}

void freshen(L& l) {
  if (!l.pending || !l.Board) return;
  board::Board& b = *l.Board;
  const bool cached = std::any_of(b.Facts.begin(), b.Facts.end(), [](const auto& f) { return f.second.FromCache; });
  if (!cached) return;
  for (auto& [repo, facts] : l.pending->WaitLive(kFreshenWait)) {
    auto held = b.Facts.find(repo);
    if (held != b.Facts.end() && held->second.Slug == facts.Slug) held->second = std::move(facts);
  }
  b.Rederive();
}

}  // namespace detail

void FreshGate(board::Board& b, const std::string& coding, const std::vector<std::string>& names) {
  gate::Need inputs = b.GateInputs();
  for (const std::string& name : names) {
    if (inputs.contains(name)) continue;
    auto found = b.ByName.find(name);
    if (found != b.ByName.end() && found->second->Unreadable.empty()) {
      const gate::Target target{found->second->RepoToken, found->second->RepoCfg};
      inputs[name] = gate::Clones(*b.Bench, &target);
    } else {
      inputs[name] = gate::Clones(*b.Bench, nullptr);
    }
  }
  if (inputs.empty()) return;
  gate::Checked checked = gate::Check(inputs);
  gate::SaveFinished(coding, checked.Finished, *b.Clock);
  for (auto& [name, verdict] : checked.Verdicts) b.Gate[name] = std::move(verdict);
  b.Finished.insert(checked.Finished.begin(), checked.Finished.end());
  b.Rederive();
}

void RefreshGate(const std::string& benchPath, const context::Clock& clock) {
  auto read = benchfile::Read(benchPath);
  if (!read || (*read)->PlanningFolder.empty()) return;
  std::shared_ptr<benchfile::Config> bench = std::move(*read);
  if (bench->DevRoot.empty()) bench->DevRoot = core::Dir(benchPath);
  bench->ResolveRepoPaths();

  projects::IdentityStart identity;
  if (!bench->UserIdentity.empty()) identity = projects::IdentityCall(bench->DevRoot, clock);
  auto ctx = projects::Initialize(*bench, identity.Known, identity.Pending, clock);
  if (!ctx || ctx->Unbound) return;
  auto loaded = board::Load(bench, std::make_shared<projects::Context>(std::move(*ctx)), "", true, clock);
  if (!loaded) return;

  loaded->Gate.clear();
  FreshGate(*loaded, bench->DevRoot, {});
  if (nativecall::Have("gh")) {
    const std::unique_ptr<ghfacts::Pending> queries = ghfacts::Start(board::QueryRepos(*bench));
    ghfacts::Remember(bench->DevRoot, queries->Complete());
  }
}

}  // namespace trelvik::launcher
