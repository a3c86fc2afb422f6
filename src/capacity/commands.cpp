#include "capacity/commands.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "capacity/aside.hpp"
#include "capacity/heavy.hpp"
#include "capacity/status.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"

namespace trelvik::capacity {

namespace detail {
namespace {

using namespace std::chrono_literals;

constexpr size_t kHeavyTextLimit = 160;
constexpr size_t kWaitTextLimit = 120;
constexpr size_t kNoticesShown = 10;
constexpr int kUsage = 2;
constexpr int kLeaseRefused = 75;
constexpr int kCannotStart = 127;

constexpr std::string_view kHeavyPrefix = "heavy    : ";
constexpr std::string_view kWaitPrefix = "wait     : ";

constexpr std::string_view kHeavyUsage = "usage: trelvik heavy [--wait <minutes>] -- <command> [args]";
constexpr std::string_view kWaitUsage =
    "usage: trelvik wait -- <command that only waits, such as gh pr checks 12 --watch>";

std::string envOr(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// The commands' own output, one line at a time.
class Output {
 public:
  explicit Output(const CommandIO& io) : io_(io) {}
  void Err(const std::string& line) const {
    if (io_.Err) return io_.Err(line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  void Out(const std::string& line) const {
    if (io_.Out) return io_.Out(line);
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  Time Now() const { return io_.Now ? io_.Now() : Time(std::chrono::system_clock::now()); }

 private:
  const CommandIO& io_;
};

// From construction until destruction an interrupt sent to this process is
// caught and does nothing. A caught signal (unlike an ignored one) returns to
// its default in a started program, so the command, which shares the
// terminal, still ends on ^C while this process lives on to clean up.
class AbsorbInterrupt {
 public:
  AbsorbInterrupt() {
    struct sigaction absorb {};
    absorb.sa_handler = [](int) {};
    sigemptyset(&absorb.sa_mask);
    absorb.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &absorb, &previous_) == 0;
  }
  ~AbsorbInterrupt() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  AbsorbInterrupt(const AbsorbInterrupt&) = delete;
  AbsorbInterrupt& operator=(const AbsorbInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Where BENCH.md was found and the coding folder it gives.
struct BenchPlace {
  bool found = false;
  std::string coding_folder;  // DevRoot, else the folder holding BENCH.md
  bool readable = true;
  std::string read_error;  // why it could not be read
};

BenchPlace findBench(const std::string& bench_file) {
  BenchPlace place;
  auto path = benchfile::Find(bench_file);
  if (!path) return place;
  place.found = true;
  auto config = benchfile::Read(*path);
  if (!config) {
    place.readable = false;
    place.read_error = config.error().message;
  }
  place.coding_folder =
      config && !(*config)->DevRoot.empty() ? (*config)->DevRoot : core::Dir(*path);
  return place;
}

// How running the command went.
struct Ran {
  bool started = false;
  int status = 0;     // the exit status; -1 when a signal ended it
  std::string error;  // why it did not start
};

// Runs the command with this process's standard streams and environment
// (plus `extra_env` when not empty) in this process group, so that it has
// the terminal. `started` hears its pid once it runs.
Ran runCommand(const std::vector<std::string>& words, const std::string& extra_env,
               const std::function<void(int)>& started) {
  Ran ran;
  const std::string& name = words.front();
  core::SpawnOptions spawn;
  Result<std::string> program = core::ResolveProgram(name);
  if (!program) {
    ran.error = program.error().message;
    return ran;
  }
  spawn.program = *program;
  spawn.argv0 = name;
  spawn.args.assign(words.begin() + 1, words.end());
  if (!extra_env.empty()) {
    spawn.env = core::CurrentEnviron();
    spawn.env->push_back(extra_env);  // the later entry wins
  }
  spawn.in = core::StdStream::Inherit();
  spawn.out = core::StdStream::Inherit();
  spawn.err = core::StdStream::Inherit();
  spawn.group = core::ProcessGroup::kInherit;

  auto child = core::Child::Spawn(spawn);
  if (!child) {
    ran.error = child.error().message;
    return ran;
  }
  ran.started = true;
  started(child->pid());
  auto ended = child->Wait();
  ran.status = ended ? ended->Code() : -1;
  return ran;
}

// A minute count as a duration, held to what a duration can count.
std::chrono::nanoseconds minutes(long long n) {
  constexpr long long kMost = std::numeric_limits<std::chrono::nanoseconds::rep>::max() /
                              std::chrono::nanoseconds(1min).count();
  return n > kMost ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::minutes(n));
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> parseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string hourKey(Time now) { return core::Format(now, "2006-01-02T15", core::Zone::Utc()); }

}  // namespace

CommandArgs parseCommandArgs(std::span<const std::string> args, bool allow_wait) {
  CommandArgs parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    const bool hasNext = i + 1 < args.size();
    if (word == "--") {
      ++i;
      break;
    }
    if (allow_wait && word == "--wait" && hasNext) {
      // Only a count of 0 or more changes the wait; the words go either way.
      if (auto n = parseInt(args[i + 1]); n && *n >= 0) parsed.wait = minutes(*n);
      i += 2;
      continue;
    }
    if ((word == "--bench-file" || word == "--benchfile") && hasNext) {
      parsed.bench_file = args[i + 1];
      i += 2;
      continue;
    }
    // The command starts here, unless the person asked for help instead.
    if (word == "--help" || word == "-h") parsed.asked = word;
    break;
  }
  parsed.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

std::string parseCapacityArgs(std::span<const std::string> args) {
  std::string bench_file;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bench-file" || args[i] == "--benchfile") bench_file = args[++i];
  }
  return bench_file;
}

std::string commandText(const std::vector<std::string>& words, size_t limit) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  // Cut by bytes: the cut may fall inside a character, which every writer
  // of the text replaces rather than fails on.
  if (text.size() > limit) text = text.substr(0, limit) + "\u2026";
  return text;
}

std::vector<std::string> noticeLines(const std::vector<std::string>& notices) {
  if (notices.empty()) return {};
  std::vector<std::string> lines = {"Notices:"};
  for (size_t i = 0; i < notices.size() && i < kNoticesShown; ++i) {
    lines.push_back("  " + notices[i]);
  }
  return lines;
}

int heavyCommand(std::span<const std::string> args, const CommandIO& io) {
  const Output out(io);
  const CommandArgs parsed = parseCommandArgs(args, /*allow_wait=*/true);
  if (parsed.command.empty() || !parsed.asked.empty()) {
    if (!parsed.asked.empty()) out.Err("heavy does not know " + parsed.asked);
    out.Err(std::string(kHeavyUsage));
    return kUsage;
  }
  const std::string text = commandText(parsed.command, kHeavyTextLimit);
  std::string session = envOr("TRELVIK_SESSION");
  if (session.empty()) {
    // In a session's worktree its folder carries the session's name.
    char cwd[4096];
    session = core::Base(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  }
  const BenchPlace bench = findBench(parsed.bench_file);
  const std::string coding_folder =
      bench.found ? bench.coding_folder : envOr("TRELVIK_DEV_ROOT");

  Lease lease;  // none held unless acquired below
  if (coding_folder.empty()) {
    out.Err(std::string(kHeavyPrefix) + "no BENCH.md found, so no bench lease - running " + text);
  } else {
    HeavyOptions options;
    options.Session = session;
    options.Command = text;
    options.Wait = parsed.wait;
    options.Progress = [&](const std::string& reason) { out.Err(std::string(kHeavyPrefix) + reason); };
    options.Now = io.Now;
    options.Sleep = io.Sleep;
    lease = AcquireHeavy(io.Machine, coding_folder, options);
    if (!lease.Refused.empty()) {
      out.Err(std::string(kHeavyPrefix) + lease.Refused);
      if (io.Notices.Raise) {
        const Time now = out.Now();
        io.Notices.Raise(coding_folder, now,
                      Notice{session, "heavy-overdue", hourKey(now), lease.Refused,
                             "nothing ran - it runs when asked again once the lease is free; "
                             "reply health to see what holds it"});
      }
      return kLeaseRefused;
    }
    if (!lease.Unchecked.empty()) {
      out.Err(std::string(kHeavyPrefix) + lease.Unchecked);
    } else if (lease.Held() && lease.Waited > 1s) {
      out.Err(fmt::format("{}the heavy-check lease is free after {} - running {}", kHeavyPrefix,
                          durationText(lease.Waited, 1s), text));
    }
  }

  const AbsorbInterrupt absorb;
  const Ran ran = runCommand(parsed.command, lease.Env(), [&](int pid) { lease.SetChild(pid); });
  lease.Release();
  if (!ran.started) {
    out.Err(fmt::format("{}could not run {}: {}", kHeavyPrefix, parsed.command.front(), ran.error));
    return kCannotStart;
  }
  return ran.status;
}

int waitCommand(std::span<const std::string> args, const CommandIO& io) {
  const Output out(io);
  const CommandArgs parsed = parseCommandArgs(args, /*allow_wait=*/false);
  if (parsed.command.empty() || !parsed.asked.empty()) {
    if (!parsed.asked.empty()) out.Err("wait does not know " + parsed.asked);
    out.Err(std::string(kWaitUsage));
    return kUsage;
  }
  const std::string text = commandText(parsed.command, kWaitTextLimit);
  const std::string session = envOr("TRELVIK_SESSION");
  const BenchPlace bench = findBench(parsed.bench_file);

  Aside aside;  // nothing given back unless stepped aside below
  if (bench.found) {
    aside = StepAside(io.Machine, bench.coding_folder, session, text, out.Now());
    if (aside.Gave()) {
      out.Err(std::string(kWaitPrefix) + "this session's slot is free while it waits on " + text);
    }
  }

  const AbsorbInterrupt absorb;
  const Ran ran = runCommand(parsed.command, "", [](int) {});

  if (aside.Gave()) {
    bool reported = false;
    WaitOptions options;
    options.Progress = [&](const std::string& reason) {
      reported = true;
      out.Err(std::string(kWaitPrefix) + reason);
    };
    options.Now = io.Now;
    options.Sleep = io.Sleep;
    if (auto back = aside.Back(io.Machine, options); !back) {
      out.Err(std::string(kWaitPrefix) + back.error().message + " - carrying on without a slot");
    } else if (reported) {
      out.Err(std::string(kWaitPrefix) + "a session slot is free again - carrying on");
    }
  }
  if (!ran.started) {
    out.Err(fmt::format("{}could not run {}: {}", kWaitPrefix, parsed.command.front(), ran.error));
    return kCannotStart;
  }
  return ran.status;
}

int capacityCommand(std::span<const std::string> args, const CommandIO& io) {
  const Output out(io);
  const BenchPlace bench = findBench(parseCapacityArgs(args));
  if (!bench.found) {
    out.Out("No BENCH.md found; this bench has not been set up.");
    return 1;
  }
  if (!bench.readable) {
    out.Out("BENCH.md could not be read: " + bench.read_error);
    return 1;
  }
  for (const std::string& line : Explain(io.Machine, bench.coding_folder)) out.Out(line);
  if (io.Notices.Lines) {
    for (const std::string& line : noticeLines(io.Notices.Lines(bench.coding_folder))) out.Out(line);
  }
  return 0;
}

}  // namespace detail

int HeavyCommand(std::span<const std::string> args, const NoticeLink& notices) {
  return detail::heavyCommand(args, {.Notices = notices});
}
int WaitCommand(std::span<const std::string> args) { return detail::waitCommand(args, {}); }
int CapacityCommand(std::span<const std::string> args, const NoticeLink& notices) {
  return detail::capacityCommand(args, {.Notices = notices});
}

}  // namespace trelvik::capacity
