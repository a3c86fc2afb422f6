#include "cli/background.hpp"

#include <sys/stat.h>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "cli/entries.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "maintain/fs.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {
namespace {

constexpr std::string_view kStampLayout = "2006-01-02T15:04:05Z07:00";

// The modification time of `path`; none when it cannot be read.
std::optional<core::Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const struct timespec mtime = st.st_mtimespec;
#else
  const struct timespec mtime = st.st_mtim;
#endif
  return core::Time(std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec));
}

// Whether a background job started less than kBackgroundEvery before `now`
// (a stamp from the future counts as recent until that much after it).
bool recentlyStarted(const std::string& stamp, core::Time now) {
  const std::optional<core::Time> started = modTime(stamp);
  return started && now - *started < kBackgroundEvery;
}

// The background steps of this build, in table order.
std::vector<const launcher::Job*> steps(const launcher::Table& entries) {
  std::vector<const launcher::Job*> jobs;
  for (const launcher::Entry* row : entries.In(launcher::kBackground))
    if (const launcher::Job* job = std::get_if<launcher::Job>(&row->Run); job != nullptr && *job) jobs.push_back(job);
  return jobs;
}

}  // namespace

void startBackground(const launcher::Env& e) { startBackground(e, context::SystemClock().Now(), Entries()); }

void startBackground(const launcher::Env& e, core::Time now, const launcher::Table& entries) {
  if (e.DevRoot.empty() || steps(entries).empty()) return;
  const benchfile::Layout layout(e.DevRoot);
  const std::string privateFolder = layout.Private();
  const std::string stamp = layout.BackgroundStarted();
  if (recentlyStarted(stamp, now)) return;

  // Only the stamp's modification time is read back; it is rewritten before
  // the start, so a start that fails is not tried again for 10 minutes.
  // Without a private folder there is nothing to write it into.
  if (core::IsDir(privateFolder))
    (void)core::ReplaceFile(stamp, core::Format(now, kStampLayout, core::Zone::Utc()) + "\n");

  const std::string self = core::SelfPath();
  if (self.empty()) return;
  Result<std::string> logs = effects::LogDir();
  if (!logs) return;
  std::vector<std::string> args = {"background"};
  if (!e.BenchPath.empty()) args.insert(args.end(), {"--bench-file", e.BenchPath});
  (void)effects::StartDetached(self, args, core::Join(*logs, "background.log"), e.DevRoot);
}

int background(const context::Context& ctx, std::span<const std::string> words) {
  return background(ctx, words, Entries());
}

int background(const context::Context& ctx, std::span<const std::string> words, const launcher::Table& entries) {
  // Lowered first, before anything could start a thread: a thread started
  // earlier would keep the old priority.
  maintain::LowerPriority();
  launcher::Env e = env(parse(words), false);
  (void)launcher::Recover(ctx, "background", [&] {
    for (const launcher::Job* job : steps(entries)) (*job)(ctx, e);
    return 0;
  });
  return 0;
}

launcher::Env env(const flags& f, bool interactive) {
  launcher::Env e;
  e.Interactive = interactive && ui::Interactive();
  e.Read = readLine;
  Result<std::string> path = benchfile::Find(f.val("benchfile"));
  if (!path) return e;
  auto bench = benchfile::Read(*path);
  if (!bench) return e;
  std::shared_ptr<benchfile::Config> config = std::move(*bench);
  if (config->DevRoot.empty()) config->DevRoot = core::Dir(*path);
  config->ResolveRepoPaths();
  e.BenchPath = *path;
  e.DevRoot = config->DevRoot;
  e.Bench = std::move(config);
  return e;
}

std::optional<std::string> readLine(std::string_view prompt) {
  if (!ui::StdinIsTerminal()) return std::nullopt;
  ui::Out() << prompt << ": " << std::flush;
  return ui::ReadAnswer(ui::Out());
}

}  // namespace trelvik::cli::detail
