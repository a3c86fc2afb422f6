/*
 * Runs outside programs found on the PATH with stdin closed, stdout and stderr piped and a
 * timeout, and packs the exit code and output into a Result. RunCommand is the one path every
 * entry point takes: Run uses the process environment and the default timeout, RunBounded a given
 * environment and timeout, Git adds -C, and StartIn calls Run on a detached thread whose shared
 * Call::State is filled once and read by Wait. For git and gh the environment goes through
 * NoPrompt, which forces no-prompt variables and appends a command-line core.askPass setting with
 * an empty value; SetNoPrompt applies the same to the process's own environment. Two seams under
 * one mutex let tests add variables per command and answer whether git has core.sshCommand.
 */
#include "nativecall/nativecall.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/subprocess.hpp"
#include "core/text.hpp"

namespace trelvik::nativecall {

namespace {

// How long output may stay open after the command ended or was killed
// (a leftover grandchild holding the pipe) before it is cut off.
constexpr std::chrono::milliseconds kOutputGrace = std::chrono::seconds(2);

// Appended to every git or gh environment after any earlier entry with the same key is dropped, so
// these values win.
constexpr std::string_view kForced[] = {
    "GIT_TERMINAL_PROMPT=0",
    "GCM_INTERACTIVE=never",
    "GH_PROMPT_DISABLED=1",
};
// Dropped from the environment outright; SetNoPrompt also unsets them in the process itself.
constexpr std::string_view kRemoved[] = {"GIT_ASKPASS", "SSH_ASKPASS"};

// ---- Seams ----

struct Seams {
  std::mutex mu;
  EnvSource env_source;
  SshCommandProbe ssh_probe;
};

// Never destroyed: background calls may still read it while the process exits.
Seams& seams() {
  static Seams* s = new Seams;
  return *s;
}

Env ExtraEnvFor(const std::string& command) {
  // The seam is copied under the lock and called outside it, so a slow source does not hold the
  // mutex while it runs.
  EnvSource source;
  {
    std::lock_guard lock(seams().mu);
    source = seams().env_source;
  }
  return source ? source(command) : Env{};
}

bool GitHasSshCommandDefault() {
  // With no git on the PATH there is no setting to find, so the answer is false.
  const auto git = core::LookPath("git");
  if (!git) return false;
  core::RunOptions opts;
  opts.spawn.program = *git;
  opts.spawn.argv0 = "git";
  opts.spawn.args = {"config", "--get", "core.sshCommand"};
  opts.spawn.out = core::StdStream::Pipe();
  auto ran = core::Run(opts);
  // True only when git ran, exited with success and printed something other than blanks; an unset
  // key or a failed run both give false.
  return ran && ran->status.Success() && !core::TrimSpace(ran->out).empty();
}

bool GitHasSshCommand() {
  SshCommandProbe probe;
  {
    std::lock_guard lock(seams().mu);
    probe = seams().ssh_probe;
  }
  return probe ? probe() : GitHasSshCommandDefault();
}

// ---- Output ----

std::vector<std::string> NonEmptyLines(std::string_view out) {
  // CRLF endings are folded first so no line keeps a trailing carriage return; empty pieces, such
  // as the one after a final newline, are dropped.
  const std::string text = core::CrLfToLf(out);
  std::vector<std::string> lines;
  for (std::string_view piece : core::Split(text, '\n')) {
    if (!piece.empty()) lines.emplace_back(piece);
  }
  return lines;
}

std::string LastErrorLine(std::string_view err) {
  const std::string text = core::CrLfToLf(err);
  const auto pieces = core::Split(text, '\n');
  // Scans from the end, so "fatal: x\n\n" gives "fatal: x".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const std::string_view trimmed = core::TrimSpace(*it);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

// ---- Environment ----

bool IsGitOrGh(const std::string& command) { return command == "git" || command == "gh"; }

bool EqualsAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::AsciiLower(a) == core::AsciiLower(b);
}

// GIT_CONFIG_COUNT as git reads it: a decimal count; anything else, and a
// count outside what git accepts, counts as none.
long long ConfigCount(const Env& env) {
  const auto raw = core::EnvLookup(env, "GIT_CONFIG_COUNT");
  if (!raw) return 0;
  std::string_view text = core::TrimSpace(*raw);
  // from_chars does not take a '+' sign, so it is stripped here: "+3" gives 3, while "3x", "-1",
  // "" and values above INT_MAX give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  if (count < 0 || count > INT_MAX) return 0;
  return count;
}

// The index of a "GIT_CONFIG_KEY_<i>" key written the way git names it
// (decimal, no leading zeros); -1 for any other key.
long long ConfigKeyIndex(std::string_view key) {
  constexpr std::string_view kPrefix = "GIT_CONFIG_KEY_";
  if (!key.starts_with(kPrefix)) return -1;
  const std::string_view digits = key.substr(kPrefix.size());
  // Leading zeros are refused: GIT_CONFIG_KEY_0 gives 0 but GIT_CONFIG_KEY_01 gives -1; a number
  // too large for from_chars also gives -1.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return -1;
  long long index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return index;
}

// Whether one of the first `count` command-line git settings already sets
// core.askPass to the empty value. Only indices that have a key entry can,
// so those are looked at rather than every number below the count.
bool AskPassAlreadyEmpty(const Env& env, long long count) {
  for (const std::string& entry : env) {
    const std::string_view key = core::EnvKey(entry);
    const long long index = ConfigKeyIndex(key);
    // Keys at or past the count are skipped; with a count of 0 nothing matches and the answer is
    // false.
    if (index < 0 || index >= count) continue;
    const auto name = core::EnvLookup(env, key);
    if (!name || !EqualsAsciiFold(*name, "core.askPass")) continue;
    const auto value = core::EnvLookup(env, "GIT_CONFIG_VALUE_" + std::to_string(index));
    // A missing value entry counts as empty too.
    if (!value || value->empty()) return true;
  }
  return false;
}

// ---- Running ----

Result RunCommand(std::chrono::milliseconds timeout, Env env, const std::string& dir,
                  const Env& extra_env, const std::string& command, const Args& args) {
  Result res;
  const auto program = core::LookPath(command);
  // A program not on the PATH gives 127 with no output, and nothing is spawned.
  if (!program) {
    res.Code = 127;
    return res;
  }

  // Order matters: the environment, then the seam's entries, then the caller's, with NoPrompt last
  // so its forced values override both.
  const Env from_source = ExtraEnvFor(command);
  env.insert(env.end(), from_source.begin(), from_source.end());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (IsGitOrGh(command)) env = NoPrompt(env);

  core::RunOptions opts;
  opts.spawn.program = *program;
  opts.spawn.argv0 = command;
  opts.spawn.args = args;
  opts.spawn.env = std::move(env);
  opts.spawn.dir = dir;
  opts.spawn.in = core::StdStream::Null();
  opts.spawn.out = core::StdStream::Pipe();
  opts.spawn.err = core::StdStream::Pipe();
  opts.timeout = timeout;
  opts.output_grace = kOutputGrace;

  auto ran = core::Run(opts);
  // 1 when spawning or waiting for the program failed.
  if (!ran) {
    res.Code = 1;
    return res;
  }
  res.Code = ran->status.Code();
  // A command that succeeded but whose output was cut off after the grace
  // has not delivered all it printed.
  if (res.Code == 0 && ran->output_cut) res.Code = 1;
  res.Stdout = std::move(ran->out);
  res.Lines = NonEmptyLines(res.Stdout);
  // Err keeps only the last non-blank stderr line; Stderr keeps all of it.
  res.Err = LastErrorLine(ran->err);
  res.Stderr = std::move(ran->err);
  res.TimedOut = ran->timed_out;
  return res;
}

}  // namespace

// ---- Public interface ----

Result Run(const std::string& dir, const Env& extra_env, const std::string& command,
           const Args& args) {
  return RunCommand(kDefaultTimeout, core::CurrentEnviron(), dir, extra_env, command, args);
}

Args SeeingEveryFile(Args args) {
  // Inserted before the caller's arguments, since git takes -c options ahead of its subcommand.
  args.insert(args.begin(), {"-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false"});
  return args;
}

Result Git(const std::string& repo, const Args& args) {
  // The repository is passed to git with -C, so the run itself gets no folder.
  Args full = {"-C", repo};
  full.insert(full.end(), args.begin(), args.end());
  return Run("", {}, "git", full);
}

std::string GitWhy(const Result& r) {
  const std::string err = core::CrLfToLf(r.Stderr);
  // The first "error:" or "fatal:" line wins; with neither, Err, and with Err empty, the stdout
  // lines joined by blanks.
  for (std::string_view line : core::Split(err, '\n')) {
    line = core::TrimSpace(line);
    if (line.starts_with("error:") || line.starts_with("fatal:")) return std::string(line);
  }
  return r.Err.empty() ? std::string(core::TrimSpace(core::JoinWords(r.Lines, " "))) : r.Err;
}

Result RunBounded(std::chrono::milliseconds timeout, const Env& env, const std::string& command,
                  const Args& args) {
  // No folder and no caller entries; the seam's entries and, for git and gh, NoPrompt are still
  // applied to env.
  return RunCommand(timeout, env, "", {}, command, args);
}

struct Call::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result res;

  // The result and the flag are set under the lock and every waiter is woken after it is released.
  void Finish(Result r) {
    {
      std::lock_guard lock(mu);
      res = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

const Result& Call::Wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate covers spurious wakeups; once done is set, every later Wait returns the same
  // result at once.
  state_->cv.wait(lock, [&] { return state_->done; });
  return state_->res;
}

Call StartIn(const std::string& dir, const Env& extra_env, const std::string& command,
             const Args& args) {
  auto state = std::make_shared<Call::State>();
  // The lambda holds copies of the arguments and a share of the state, so the thread outlives both
  // the caller's arguments and a dropped Call.
  auto work = [state, dir, extra_env, command, args] {
    state->Finish(Run(dir, extra_env, command, args));
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to spare: run it here, the caller just waits longer
  }
  return Call(std::move(state));
}

Call Start(const std::string& command, const Args& args) { return StartIn("", {}, command, args); }

bool Have(const std::string& command) { return core::LookPath(command).has_value(); }

bool IsBranchName(std::string_view name) {
  // Refused names include "", "-x", "HEAD", "@" and "x."; "feature/x" passes every check below.
  if (name.empty() || name.front() == '-' || name == "HEAD" || name == "@" || name.back() == '.') {
    return false;
  }
  for (std::string_view part : core::Split(name, '/')) {
    // Each slash-separated part is checked: "a//b", "a/.hidden" and "topic.lock" are refused.
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  }
  constexpr std::string_view kRefused = " ~^:?*[\\";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || kRefused.find(name[i]) != std::string_view::npos) return false;
    const char next = i + 1 < name.size() ? name[i + 1] : '\0';
    // "a..b" and "x@{1}" are refused by this look at the next character.
    if ((c == '.' && next == '.') || (c == '@' && next == '{')) return false;
  }
  return true;
}

Env NoPrompt(const Env& env) {
  Env out;
  // Room for the three forced entries and the three askPass entries.
  out.reserve(env.size() + 6);
  for (const std::string& entry : env) {
    const std::string_view key = core::EnvKey(entry);
    bool drop = std::find(std::begin(kRemoved), std::end(kRemoved), key) != std::end(kRemoved);
    for (std::string_view forced : kForced) drop = drop || key == core::EnvKey(forced);
    if (!drop) out.push_back(entry);
  }
  // The forced entries go last, after every same-key entry was dropped above.
  for (std::string_view forced : kForced) out.emplace_back(forced);

  // Counted on the filtered list: with a count of 2 this appends GIT_CONFIG_KEY_2=core.askPass,
  // GIT_CONFIG_VALUE_2= and GIT_CONFIG_COUNT=3.
  const long long count = ConfigCount(out);
  if (AskPassAlreadyEmpty(out, count)) return out;
  const std::string index = std::to_string(count);
  out.push_back("GIT_CONFIG_KEY_" + index + "=core.askPass");
  out.push_back("GIT_CONFIG_VALUE_" + index + "=");
  out.push_back("GIT_CONFIG_COUNT=" + std::to_string(count + 1));
  return out;
}

void SetNoPrompt() {
  Env env = NoPrompt(core::CurrentEnviron());
  // BatchMode is added only when neither variable is set and git has no core.sshCommand, so any
  // existing choice is kept.
  if (!core::EnvLookup(env, "GIT_SSH_COMMAND") && !core::EnvLookup(env, "GIT_SSH") &&
      !GitHasSshCommand()) {
    env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  for (std::string_view key : kRemoved) ::unsetenv(std::string(key).c_str());
  // Each key once, in the order it first appears, with its last value.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::string> last_value;
  for (const std::string& entry : env) {
    std::string key(core::EnvKey(entry));
    const size_t eq = entry.find('=');
    // An entry without '=' gives an empty value.
    std::string value = key.size() < entry.size() ? entry.substr(eq + 1) : std::string();
    auto [it, fresh] = last_value.insert_or_assign(key, std::move(value));
    if (fresh) keys.push_back(it->first);
  }
  for (const std::string& key : keys) {
    const std::string& value = last_value[key];
    const char* now = ::getenv(key.c_str());
    // setenv is called only where the variable is missing or differs.
    if (now == nullptr || value != now) ::setenv(key.c_str(), value.c_str(), 1);
  }
}

void SetEnvSource(EnvSource source) {
  std::lock_guard lock(seams().mu);
  // An empty function brings back the default: no extra entries.
  seams().env_source = std::move(source);
}

void SetSshCommandProbe(SshCommandProbe probe) {
  std::lock_guard lock(seams().mu);
  // An empty function brings back asking git itself.
  seams().ssh_probe = std::move(probe);
}

}  // namespace trelvik::nativecall
