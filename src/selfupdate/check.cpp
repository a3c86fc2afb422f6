// The background update check: at most once a day per bench and one at a
// time per account, find the newest release of the bench's channel, verify
// it and stage it for the next launch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "benchfile/stamp.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "launcher/launcher.hpp"
#include "selfupdate/selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

using namespace std::chrono_literals;

// One source's part of the check: done, or an error after which the next
// source is asked.
Result<bool> checkFrom(const Values& v, const Source& src, const std::string& dir, const std::string& channel,
                       const std::string& running, const std::function<void(const std::string&)>& log,
                       const std::string& skip, const std::function<void()>& recordChecked) {
  // Every listing failure returns before recordChecked is called, so a source that cannot list its
  // releases leaves the Checked stamp alone, and the next source or the next launch can still try.
  auto releases = src.Releases();
  if (!releases) return Fail(releases.error().Wrapped("could not read releases"));
  recordChecked();
  auto picked = PickRelease(*releases, channel, running, skip);
  // With nothing to take, the stage left from an earlier check is passed to DiscardStaleStage
  // against the running version, and this source still counts as done.
  if (!picked) {
    DiscardStaleStage(dir, running);
    return true;
  }
  // A stage of the same tag is reused only when its file still hashes to the recorded SHA; a
  // missing or changed file falls through and the release is fetched again.
  if (const auto staged = ReadStaged(dir); staged && staged->Version == picked->Tag) {
    if (auto sha = core::FileSha256Hex(staged->Path); sha && *sha == staged->SHA) return true;
  }
  Release r = *picked;
  // Sources whose listing lacks assets fill in the picked release with a further request before
  // any asset is looked up.
  if (src.Fills()) {
    auto filled = src.Fill(r);
    if (!filled) return Fail(filled.error().Wrapped("could not read " + r.Tag));
    r = std::move(*filled);
  }
  const std::string name = UpdateAsset(v);
  const Asset* asset = r.Find(name);
  const Asset* sums = r.Find("SHA256SUMS");
  if (asset == nullptr || sums == nullptr)
    return Fail(r.Tag + " has no " + name + " or SHA256SUMS; staying on " + running);
  const Status st = name == kPkgAsset ? StageBundle(v, src, dir, r, *asset, *sums) : Stage(v, src, dir, r, *asset, *sums);
  if (!st) {
    // A refusal is logged here with the source's name, because CheckNow only logs the last
    // source's error and a later source's error would replace this one.
    if (IsRefused(st.error()))
      log("update check: " + r.Tag + " from " + src.Name() + " was refused and discarded: " + st.error().message);
    return Fail(st.error().Wrapped(r.Tag + " was not staged"));
  }
  log("update check: " + r.Tag + " (" + channel + " channel, from " + src.Name() +
      ") is verified and staged; it takes over at the next launch");
  return true;
}

}  // namespace

// Takes the check lock by creating check.lock exclusively and returns a function that deletes it.
// An existing lock last modified 30 minutes ago or more is treated as abandoned: it is removed and
// creation is retried once. For example, a lock 29 minutes old gives nullopt, while one 30 minutes
// old is taken over. A failed stat, or losing the retry to another process, also gives nullopt.
std::optional<std::function<void()>> Lock(const Values& v, const std::string& dir) {
  const std::string path = core::Join(dir, "check.lock");
  for (int attempt = 0; attempt < 2; ++attempt) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
      (void)core::WriteAll(fd.get(), benchfile::Stamp(v.clock.Now()) + "\n");
      return [path] { ::unlink(path.c_str()); };
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime));
    if (v.clock.Now() - modified < 30min) return std::nullopt;
    ::unlink(path.c_str());
  }
  return std::nullopt;
}

void CheckNow(const Values& v, const launcher::Env& e) {
  // A version that does not parse, such as a development build, ends the check before any
  // directory, lock or record is touched.
  if (!ParseVersion(v.running)) return;
  const std::string recordPath = RecordPath(e.DevRoot);
  const Record rec = ReadRecord(recordPath);
  const auto value = [&](const char* key) {
    const auto it = rec.find(key);
    return it == rec.end() ? std::string() : it->second;
  };
  const core::Time now = v.clock.Now();
  // The check is skipped only when the stamp is in the past and under 24 hours old. A stamp 23
  // hours old skips; one exactly 24 hours old, or one in the future, checks again.
  if (const auto checked = benchfile::ParseStamp(value("checked")); checked && *checked < now && now - *checked < 24h)
    return;
  const std::string& dir = v.stageDir;
  if (dir.empty() || !core::MakeDirs(dir, 0755)) return;
  const auto release = Lock(v, dir);
  if (!release) return;
  // The destructor removes the lock on every return, and also while an exception unwinds.
  struct Unlock {
    const std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock{*release};

  const std::string channel = ChannelOf(e.DevRoot);
  const std::string skip = value("skip");
  const std::string root = e.DevRoot;
  const auto log = [&root](const std::string& line) { launcher::Log(root, line); };
  bool recorded = false;
  // Writes the Checked stamp at most once per run, when the first source lists its releases; the
  // result of the write is ignored.
  const auto recordChecked = [&] {
    if (recorded) return;
    recorded = true;
    (void)WriteRecord(recordPath, {{"Checked", benchfile::Stamp(v.clock.Now())}});
  };
  const auto sources = Members(v.source);
  std::string last;
  // Sources are tried in order until one succeeds. Each failure but the last is logged with the
  // next source's name, and the last error is logged on its own.
  for (size_t i = 0; i < sources.size(); ++i) {
    auto done = checkFrom(v, *sources[i], dir, channel, v.running, log, skip, recordChecked);
    if (done) return;
    last = done.error().message;
    if (i + 1 < sources.size())
      log("update check: " + sources[i]->Name() + ": " + last + "; trying " + sources[i + 1]->Name());
  }
  if (!sources.empty()) log("update check: " + last);
}

// Exceptions from the check are logged and not propagated; Unlock still removes the lock during
// unwinding.
void Background(const Values& v, const launcher::Env& e) {
  try {
    CheckNow(v, e);
  } catch (const std::exception& ex) {
    launcher::Log(e.DevRoot, std::string("update check stopped: ") + ex.what());
  } catch (...) {
    launcher::Log(e.DevRoot, "update check stopped: unknown failure");
  }
}

}  // namespace trelvik::selfupdate
