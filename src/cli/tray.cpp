/*
 * Implements the `tray` subcommand. It finds the bench, then by its switches either serves the
 * menu-bar app over standard input and output or does one job: report status, quit the running
 * tray, set start-at-sign-in, handle a reinstall, run in the foreground, or start the tray.
 * Serving takes a writer lock without waiting, so one server runs per dev root. It then builds a
 * Controller from a sign-in adapter, an optional remote-work dispatcher and startup and opener
 * parts, and hands it to tray::Serve. The two adapter classes translate identity and devwork types
 * into the tray's types. Every form runs under launcher::Recover labelled "tray".
 */
#include "cli/tray.hpp"

#include <unistd.h>

#include <csignal>

#include "benchfile/find.hpp"
#include "cli/exit_status.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "devwork/client.hpp"
#include "devwork/dispatcher.hpp"
#include "devwork/journal.hpp"
#include "devwork/local.hpp"
#include "devwork/starter.hpp"
#include "effects/effects.hpp"
#include "identity/identity.hpp"
#include "identity/store.hpp"
#include "machine/wterminal.hpp"
#include "portal/key.hpp"
#include "proc/proc.hpp"
#include "tray/server.hpp"
#include "traystart/prefs.hpp"
#include "traystart/traystart.hpp"
#include "ui/console.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::cli::detail {
namespace {

constexpr char kMenuBar[] = "the menu bar";
// trayQuit's message says "15 seconds", so the two must change together.
constexpr auto kQuitWait = std::chrono::seconds(15);
constexpr char kForegroundMac[] = "on a Mac Trelvik is in the menu bar: open Perchwick";

// One tray log line: local "2006/01/02 15:04:05 " and the message.
std::string logLine(std::string_view message) {
  return core::Format(core::Time(std::chrono::system_clock::now()), "2006/01/02 15:04:05", core::Zone::Local()) + " " +
         std::string(message) + "\n";
}

std::string trayLogPath() {
  Result<std::string> dir = effects::LogDir();
  // An empty path means the log folder is unknown; openTrayLog then writes to standard error
  // instead.
  return dir ? core::Join(*dir, "trelvik-tray.log") : "";
}

// An error of the sign-in as the tray tells it apart: the same text under
// the tray's kind.
Error trayError(Error e) {
  // Only the message is kept under the tray's kind; every other error passes through unchanged.
  if (e.Is(identity::kNotSetUp)) return Error(tray::kSignInNotConfigured, std::move(e.message));
  if (e.Is(identity::kRevoked)) return Error(tray::kSignInRevoked, std::move(e.message));
  if (e.Is(identity::kNotSignedIn)) return Error(tray::kNotSignedIn, std::move(e.message));
  return e;
}

tray::Session traySession(const identity::Session& s) { return tray::Session{s.Name, s.Username}; }

// The Microsoft sign-in of the development settings over this user's store.
class ProviderSignIn final : public tray::SignIn {
 public:
  // p_.store points into store_. Both belong to this object, and store_ is declared first, so it
  // outlives p_.
  ProviderSignIn(std::unique_ptr<identity::Store> store, const devwork::Config& cfg) : store_(std::move(store)) {
    p_.Tenant = cfg.MicrosoftTenant;
    p_.ClientID = cfg.MicrosoftClientID;
    p_.store = store_.get();
  }

  // Failures go through trayError so the tray can tell "not set up", "revoked" and "not signed in"
  // apart.
  Result<tray::Session> Current() override {
    auto s = p_.Current();
    if (!s) return std::unexpected(trayError(std::move(s).error()));
    return traySession(*s);
  }
  Result<tray::Session> Refresh() override {
    identity::Outcome r = p_.Refresh();
    if (!r.status) return std::unexpected(trayError(std::move(r.status).error()));
    return traySession(*r.session);
  }
  Result<tray::Session> Login(std::chrono::seconds limit, const std::function<Status(const std::string&)>& open,
                              std::stop_token stop) override {
    identity::Outcome r = p_.Login(open, limit, std::move(stop));
    if (!r.status) return std::unexpected(trayError(std::move(r.status).error()));
    return traySession(*r.session);
  }
  // Delete goes straight to the store rather than through the provider.
  Status Delete() override { return store_->Delete(); }

 private:
  std::unique_ptr<identity::Store> store_;
  identity::Provider p_;
};

// The remote-work dispatcher as the menu shows it.
class HostedDispatcher final : public tray::Dispatcher {
 public:
  explicit HostedDispatcher(std::shared_ptr<devwork::Dispatcher> d) : d_(std::move(d)) {}

  void SetPresence(const std::string& presence) override { d_->SetPresence(presence); }
  void Step() override { d_->Step(); }
  // Copies the dispatcher's status into the tray's shape: the running execution if there is one,
  // each open journal as a session and phase pair, the refused list and the last error.
  tray::DispatchStatus Status() override {
    devwork::Status s = d_->Status();
    tray::DispatchStatus out;
    out.Presence = std::move(s.Presence);
    if (s.Running) out.Running = tray::Execution{s.Running->Session, s.Running->Phase};
    for (const devwork::Journal& j : s.Open) out.Open.push_back({j.Session, j.Phase});
    out.Refused = std::move(s.Refused);
    out.LastError = std::move(s.LastError);
    return out;
  }

 private:
  std::shared_ptr<devwork::Dispatcher> d_;
};

// The controller's parts for a bench: the Microsoft sign-in of the
// development settings, and the remote-work dispatcher when the settings
// name an origin and the bench is enrolled.
std::shared_ptr<tray::Controller> newTrayController(const FoundBench& bench, const std::string& self,
                                                    const tray::Logf& logf) {
  const std::string coding = bench.Config->DevRoot;
  const devwork::Config cfg = devwork::ReadConfig(coding);
  tray::Parts parts;
  parts.DevRoot = coding;
  parts.Bench = bench.Config;
  // A store that cannot be opened does not stop the tray; its error is kept in IDError for the
  // menu.
  if (auto store = identity::NewOSStore(); store) {
    parts.ID = std::make_shared<ProviderSignIn>(std::move(*store), cfg);
  } else {
    parts.IDError = store.error();
  }
  // With no origin there is no dispatcher. A failure to build one, such as no enrolled key, is
  // logged and the tray runs without remote work.
  if (!cfg.Origin.empty()) {
    auto d = dispatcherFor(bench, self, cfg);
    if (!d) {
      logf("tray: remote work is off: " + d.error().message);
    } else {
      (*d)->Logf = [logf](const std::string& line) { logf("remote: " + line); };
      parts.D = std::make_shared<HostedDispatcher>(std::move(*d));
    }
  }
  parts.Startup = std::shared_ptr<traystart::Startup>(traystart::Platform(self));
  parts.Open = std::make_shared<tray::MacOpener>(self, coding);
  // Remote reads the settings again on each call, for whatever dev root it is given, so the menu
  // sees changes made after start-up.
  parts.Remote = [](const std::string& dev_root) {
    const devwork::Config c = devwork::ReadConfig(dev_root);
    return tray::RemoteSettings{.SetUp = !c.Origin.empty(), .Linked = c.Registered()};
  };
  auto c = std::make_shared<tray::Controller>(std::move(parts));
  c->BenchPath = bench.Path;
  c->WatchExecutable(self);
  return c;
}

// "tray: " and a running answer's error, for the forms that report it.
int lockFailure(const context::Context& ctx, const Error& e) {
  // Every caller returns this, so such an error always ends with kExitFailure.
  ctx.out << "tray: " << e.message << "\n";
  return kExitFailure;
}

int trayStatus(const context::Context& ctx, const std::string& coding, const std::string& self) {
  Result<bool> running = traystart::Running(coding);
  if (!running) return lockFailure(ctx, running.error());
  ctx.out << "tray: " << (*running ? "running" : "not running") << " in " << kMenuBar << "\n";
  const std::unique_ptr<traystart::Startup> startup = traystart::Platform(self);
  if (!startup) {
    ctx.out << "start at sign-in: not available here\n";
  } else if (startup->Current()) {
    ctx.out << "start at sign-in: on (" << startup->Where() << ")\n";
  } else if (startup->Enabled()) {
    ctx.out << "start at sign-in: on, for another program (" << startup->Where() << "); reply setup to point it here\n";
  } else {
    ctx.out << "start at sign-in: off\n";
  }
  // The recorded choice is printed only when one exists.
  if (const std::string choice = traystart::Choice(coding); !choice.empty()) ctx.out << "chosen: " << choice << "\n";
  return kExitOK;
}

int trayStartup(const context::Context& ctx, const std::string& coding, const std::string& self,
                const std::string& word) {
  // The comparison ignores case, so "ON" or "Yes" are accepted. Any other word, such as "maybe",
  // returns kExitUsage with nothing changed.
  const std::string w = core::AsciiLower(word);
  bool on = false;
  if (w == "on" || w == "yes" || w == "true") {
    on = true;
  } else if (w != "off" && w != "no" && w != "false") {
    ctx.out << "tray: --startup takes on or off\n";
    return kExitUsage;
  }
  const std::unique_ptr<traystart::Startup> startup = traystart::Platform(self);
  // Platform returns no object where start-at-sign-in has no mechanism, and that is a failure, not
  // a usage error.
  if (!startup) {
    ctx.out << "tray: start at sign-in is not available here\n";
    return kExitFailure;
  }
  if (Status set = startup->Set(on); !set) {
    ctx.out << "tray: " << set.error().message << "\n";
    return kExitFailure;
  }
  (void)traystart::RecordChoice(coding, on);
  if (on) {
    ctx.out << "start at sign-in: on (" << startup->Where() << ")\n";
  } else {
    ctx.out << "start at sign-in: off\n";
  }
  return kExitOK;
}

int trayQuit(const context::Context& ctx, const std::string& coding) {
  Result<bool> running = traystart::Running(coding);
  if (!running) return lockFailure(ctx, running.error());
  if (!*running) {
    ctx.out << "Trelvik is not running in " << kMenuBar << ".\n";
    return kExitOK;
  }
  (void)traystart::RecordQuit(coding, ctx.clock.Now());
  (void)traystart::AskQuit();
  // This waits up to kQuitWait. A false answer means the tray is still running, and that is
  // reported as a failure.
  Result<bool> stopped = traystart::WaitStopped(coding, kQuitWait, ctx.clock);
  if (!stopped) return lockFailure(ctx, stopped.error());
  if (!*stopped) {
    ctx.out << "tray: asked Trelvik to quit; it has not finished within 15 seconds (trelvik-tray.log says why)\n";
    return kExitFailure;
  }
  ctx.out << "Trelvik quit. Coding sessions keep running; remote work stopped with it.\n";
  return kExitOK;
}

int trayOpen(const context::Context& ctx, const FoundBench& bench, const std::string& self) {
  const std::string coding = bench.Config->DevRoot;
  Result<bool> running = traystart::Running(coding);
  if (!running) return lockFailure(ctx, running.error());
  if (*running) {
    ctx.out << "Trelvik is already running in " << kMenuBar << ".\n";
    return kExitOK;
  }
  // Reached only when no tray holds the dev root, so a second one is never started by this form.
  if (Status started = traystart::Start(self, bench.Path, coding, false); !started) {
    ctx.out << "tray: could not start: " << started.error().message << "\n";
    return kExitFailure;
  }
  ctx.out << "Trelvik is in " << kMenuBar << ".\n";
  return kExitOK;
}

int trayReinstalled(const context::Context& ctx, const FoundBench& bench, const std::string& self) {
  // The outcome's completed steps print first, then the desktop refresh lines, then its notes. The
  // status is a failure only when the outcome carries an error.
  const traystart::Outcome out = traystart::Reinstalled(self, bench.Path, bench.Config->DevRoot, ctx.clock);
  for (const std::string& line : out.done) ctx.out << line << "\n";
  // The Windows Terminal profile and Start menu entry follow the program.
  for (const std::string& line : machine::RefreshDesktop(bench.Config->DevRoot)) ctx.out << line << "\n";
  for (const std::string& line : out.notes) ctx.out << line << "\n";
  if (out.error) {
    ctx.out << "tray: " << out.error->message << "\n";
    return kExitFailure;
  }
  return kExitOK;
}

int trayForeground(const context::Context& ctx, const FoundBench& bench, const std::string& self) {
  // The log: standard output, and the tray log too when standard output is
  // a terminal.
  tray::Logf file;
  if (ui::StdoutIsTerminal()) file = openTrayLog();
  // `file` is captured by value because it is a local; `ctx` is captured by reference and outlives
  // the call.
  tray::Logf logf = [&ctx, file](std::string_view message) {
    ctx.out << logLine(message) << std::flush;
    if (file) file(message);
  };
  (void)newTrayController(bench, self, logf);
  // The terminal tray of other platforms is not part of this system.
  logf(std::string("tray: ") + kForegroundMac);
  return kExitFailure;
}

}  // namespace

Result<FoundBench> benchFor(const flags& f) {
  // If no BENCH.md is found, the finder's own error is replaced by a fixed message that points to
  // setup.
  Result<std::string> path = benchfile::Find(f.val("benchfile"));
  if (!path) return Fail("no BENCH.md found; reply setup in the launcher first");
  auto read = benchfile::Read(*path);
  if (!read) return Fail(read.error());
  std::shared_ptr<benchfile::Config> config = std::move(*read);
  if (config->DevRoot.empty()) config->DevRoot = core::Dir(*path);
  benchfile::FillName(*config);
  config->ResolveRepoPaths();
  return FoundBench{*path, std::move(config)};
}

Result<std::shared_ptr<devwork::Dispatcher>> dispatcherFor(const FoundBench& bench, const std::string& self,
                                                           const devwork::Config& cfg) {
  const std::string coding = bench.Config->DevRoot;
  // A failed TRY step ends the function with that step's error, which newTrayController logs as
  // "remote work is off".
  portal::Key key = TRY(portal::EnrolledKey(coding));
  devwork::Client client = TRY(devwork::NewClient(cfg.Origin, key));
  auto local = std::make_shared<devwork::Local>();
  local->DevRoot = coding;
  local->Bench = bench.Config;
  auto starter = std::make_shared<devwork::RunnerStarter>();
  starter->Self = self;
  starter->BenchPath = bench.Path;
  starter->DevRoot = coding;
  // The dispatcher shares the dev root, reaches the service through the client, sees local bench
  // state through Local, and starts runners through this executable via the starter.
  auto d = std::make_shared<devwork::Dispatcher>();
  d->DevRoot = coding;
  d->BenchID = key.ID;
  d->API = std::make_shared<devwork::Client>(std::move(client));
  d->Local = std::move(local);
  d->Starter = std::move(starter);
  return d;
}

tray::Logf openTrayLog() {
  const std::string path = trayLogPath();
  if (!path.empty()) {
    // The file is opened once to learn whether it can be; each line is then
    // one appending write, so lines from several tasks stay whole.
    if (Status made = core::AppendFile(path, "", 0644); made)
      return [path](std::string_view message) { (void)core::AppendFile(path, logLine(message), 0644); };
  }
  // This is the fallback when there is no log path or the file cannot be appended: each line goes
  // to standard error.
  return [](std::string_view message) {
    const std::string line = logLine(message);
    (void)core::WriteAll(STDERR_FILENO, line);
  };
}

int trayServe(const FoundBench& bench, const std::string& self, tray::Logf logf, int in, int out) {
  const std::string coding = bench.Config->DevRoot;
  // A zero wait means the lock is tried once, so a second server learns at once that one is
  // already running.
  Result<writerlock::Unlock> lock = writerlock::Mutex(traystart::LockPath(coding), std::chrono::milliseconds(0));
  if (!lock) {
    // Busy means another server holds the lock. This one logs that, writes tray::kQuitLine to the
    // app on `out`, and ends with status OK.
    if (writerlock::IsBusy(lock.error())) {
      logf("tray: " + tray::ErrAlreadyRunning().message);
      (void)core::WriteAll(out, tray::kQuitLine);
      return kExitOK;
    }
    // Not a second server: the lock could not be tried at all. The app
    // shows its stopped menu and the reason is in the log.
    logf("tray: " + lock.error().Wrapped("the tray lock " + traystart::LockPath(coding)).message);
    return kExitFailure;
  }
  logf("tray: serving the menu bar app");
  // Clears any quit mark left by an earlier --quit before this server begins.
  traystart::ClearQuit(coding);
  std::shared_ptr<tray::Controller> c = newTrayController(bench, self, logf);
  // Serve returns when the session with the app ends. Success is a normal quit, kReplaced maps to
  // kExitHandOver, and any other error is logged and gives a failure.
  Status served = tray::Serve(c, in, out, logf, {});
  if (served) {
    logf("tray: quit");
    return kExitOK;
  }
  if (served.error().Is(tray::kReplaced)) return kExitHandOver;
  logf("tray: " + served.error().message);
  return kExitFailure;
}

void trayJob(const context::Context& /*ctx*/, const launcher::Env& e) {
  // Without both a bench path and a dev root there is nothing to start, and nothing is logged.
  if (e.BenchPath.empty() || e.DevRoot.empty()) return;
  const std::string line =
      traystart::Ensure(core::SelfForChildren(), e.BenchPath, e.DevRoot, proc::BootTime());
  // Ensure returns an empty line when it has nothing to report, and then nothing is logged.
  if (!line.empty()) launcher::Log(e.DevRoot, line);
}

int trayCommand(const context::Context& ctx, std::span<const std::string> words) {
  return launcher::Recover(ctx, "tray", [&]() -> int {
    const flags f = parse(words);
    // The app may go away at any moment: a write to it then fails (and is
    // logged) instead of ending the process.
    if (f.flag("stdio")) std::signal(SIGPIPE, SIG_IGN);
    Result<FoundBench> bench = benchFor(f);
    if (!bench) {
      // With --stdio and no bench, the app still gets a reduced menu carrying the error and a way
      // to open the launcher, and the process exits OK.
      if (f.flag("stdio")) {
        tray::MacOpener opener(core::SelfForChildren(), core::Home());
        tray::ServeUnset(bench.error().message, [&] { return opener.Launcher(); }, STDIN_FILENO, STDOUT_FILENO);
        return kExitOK;
      }
      // After a reinstall with no bench yet, there is nothing to refresh, so it ends quietly with
      // success.
      if (f.flag("reinstalled")) return kExitOK;
      ctx.out << "tray: " << bench.error().message << "\n";
      return kExitFailure;
    }
    const std::string self = core::SelfForChildren();
    const std::string coding = bench->Config->DevRoot;
    // The switches are checked in this order and only the first one present acts: --stdio,
    // --status, --quit, --startup, --reinstalled, --foreground. With none of them given, the tray
    // is started.
    if (f.flag("stdio")) return trayServe(*bench, self, openTrayLog(), STDIN_FILENO, STDOUT_FILENO);
    if (f.flag("status")) return trayStatus(ctx, coding, self);
    if (f.flag("quit")) return trayQuit(ctx, coding);
    if (f.has("startup")) return trayStartup(ctx, coding, self, f.val("startup"));
    if (f.flag("reinstalled")) return trayReinstalled(ctx, *bench, self);
    if (f.flag("foreground")) return trayForeground(ctx, *bench, self);
    return trayOpen(ctx, *bench, self);
  });
}

}  // namespace trelvik::cli::detail
