/*
 * Decides and carries out whether the menu-bar app starts at sign-in and runs for a coding folder.
 * LaunchAgent writes, reads and removes one per-user agent file whose text AgentPlist builds;
 * Current compares that file byte for byte with this text, while Enabled only checks that the file
 * exists. Running asks whether the folder's tray lock is held. Apply, Ensure, Reinstalled and
 * Remove combine these checks with the recorded choice from the preferences file to write the
 * agent, open the app or quit it, and each treats a missing app (no Startup from Platform) as
 * nothing to do.
 */
#include "traystart/traystart.hpp"


#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "traystart/prefs.hpp"

namespace trelvik::traystart {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kReinstallWait = std::chrono::seconds(15);
constexpr char kMenuBar[] = "the menu bar";

// "&", "<" and ">" as XML entities; everything else as it is.
std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string MenuBarAppPath() {
  std::string app = core::Getenv("TRELVIK_MENUBAR_APP");
  return app.empty() ? std::string(kDefaultApp) : app;
}

std::string AgentPlist(const std::string& app) {
  std::string name = core::Base(app);
  // Without the ".app" suffix the last path element is used whole as the executable name.
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  // Join also tidies the path: as the tests show, a doubled or trailing slash in the bundle path
  // is gone from the executable path.
  const std::string exe = core::Join(app, "Contents", "MacOS", name);
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "\t<key>Label</key><string>" + std::string(kAgentLabel) + "</string>\n";
  text += "\t<key>ProgramArguments</key><array><string>" + xmlText(exe) + "</string><string>" + kMenuBarOnly +
          "</string></array>\n";
  text += "\t<key>RunAtLoad</key><true/>\n";
  text += "\t<key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  text += "\t<key>ProcessType</key><string>Interactive</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

std::string LaunchAgent::Where() const { return core::Join(effects::LaunchAgentFolder(), kAgentFile); }

bool LaunchAgent::Enabled() const { return core::Exists(Where()); }

bool LaunchAgent::Current() const {
  Result<std::string> text = core::ReadFile(Where());
  // An unreadable file and one that differs by a single byte both count as not current, so Apply
  // rewrites it.
  return text && *text == AgentPlist(app_);
}

Status LaunchAgent::Set(bool on) const {
  const std::string path = Where();
  if (on) {
    // The agents' folder may not exist yet; if something else stands in its place this fails and
    // the error reaches Apply.
    TRY(core::MakeDirs(core::Dir(path), 0755));
    return core::ReplaceFile(path, AgentPlist(app_), {.mode = 0644});
  }
  return effects::RemoveLaunchAgentFile(path);
}

// `self` is not used; the answer depends only on whether the app bundle is installed.
std::unique_ptr<Startup> Platform(const std::string& /*self*/) {
  const std::string app = MenuBarAppPath();
  if (!effects::AppInstalled(app)) return nullptr;
  return std::make_unique<LaunchAgent>(app);
}

std::string LockPath(const std::string& coding) { return benchfile::Layout(coding).Lock("tray"); }

Result<bool> Running(const std::string& coding) { return effects::TrayHoldsLock(LockPath(coding)); }

Status Start(const std::string& /*self*/, const std::string& /*bench_path*/, const std::string& /*coding*/,
             bool /*foreground*/) {
  const std::string app = MenuBarAppPath();
  if (!effects::AppInstalled(app)) return Fail(app + " is not installed; trelvik-macos.pkg installs it");
  if (!effects::OpenApp(app, {kMenuBarOnly})) return Fail("could not open " + app);
  effects::TestTrayStarted();
  return {};
}

Result<bool> WaitStopped(const std::string& coding, std::chrono::milliseconds wait, const context::Clock& clock) {
  const core::Time deadline = clock.Now() + wait;
  for (;;) {
    // Checked before the deadline, so a lock that is free at the first look gives true even with a
    // wait of zero.
    if (!TRY(Running(coding))) return true;
    // Strictly later: with 15 s and 200 ms steps the check at 15000 ms is not yet past, so one
    // more sleep ends at 15200 ms before giving up.
    if (clock.Now() > deadline) return false;
    clock.Sleep(kPoll);
  }
}

bool AskQuit() { return effects::QuitApp(kBundleID); }
bool AskQuitAll() { return effects::QuitApp(kBundleID); }

Outcome Apply(const std::string& self, const std::string& bench_path, const std::string& coding) {
  Outcome out;
  const std::unique_ptr<Startup> startup = Platform(self);
  if (!startup) {
    out.notes.push_back(
        "Trelvik is not in the menu bar because Perchwick.app is not in /Applications; trelvik-macos.pkg installs it.");
    return out;
  }
  // An off choice is kept even with an agent file present: the file is neither rewritten nor
  // removed and the app is not opened.
  if (Choice(coding) == "off") {
    out.notes.push_back(std::string("Trelvik does not start in ") + kMenuBar +
                        " when you sign in, as you chose. Its menu's Start when I sign in turns that back on.");
    return out;
  }
  if (!startup->Current()) {
    // Taken before Set so the message can tell a replaced agent apart from a new one.
    const bool before = startup->Enabled();
    // A failed write returns before the running check, so no app is opened when start at sign-in
    // could not be set.
    if (Status set = startup->Set(true); !set) {
      out.error = set.error().Wrapped("could not set Trelvik to start when you sign in");
      return out;
    }
    const std::string what = before ? "start at sign-in now starts " + self
                                    : std::string("Trelvik now starts in ") + kMenuBar + " when you sign in";
    out.done.push_back(what + " (" + startup->Where() + "); its menu's Start when I sign in turns it off");
  }
  Result<bool> running = Running(coding);
  if (!running) {
    out.error = running.error().Wrapped(std::string("could not start Trelvik in ") + kMenuBar);
    return out;
  }
  if (*running) return out;
  if (Status started = Start(self, bench_path, coding, false); !started) {
    out.error = started.error().Wrapped(std::string("could not start Trelvik in ") + kMenuBar);
    return out;
  }
  out.done.push_back(std::string("started Trelvik in ") + kMenuBar + " for this session");
  return out;
}

std::string Ensure(const std::string& self, const std::string& bench_path, const std::string& coding,
                   core::Time since) {
  // Every check that holds the app back returns "", so the log gets a line only for a start or an
  // error; a lock that cannot be tried is reported, not read as stopped.
  Result<bool> running = Running(coding);
  if (!running) return "tray: " + running.error().message;
  if (*running) return "";
  if (Choice(coding) == "off") return "";
  // A quit recorded after `since` means the person closed the app, so it is not reopened.
  if (QuitSince(coding, since)) return "";
  const std::unique_ptr<Startup> startup = Platform(self);
  // The agent only has to exist, not be current: this step opens the app and never rewrites the
  // agent.
  if (!startup || !startup->Enabled()) return "";
  if (Status started = Start(self, bench_path, coding, false); !started)
    return "tray: could not start: " + started.error().message;
  return "tray: started; start at sign-in is on and it was not running";
}

Outcome Reinstalled(const std::string& self, const std::string& bench_path, const std::string& coding,
                    const context::Clock& clock) {
  Outcome out;
  Result<bool> running = Running(coding);
  if (!running) {
    out.error = running.error();
    return out;
  }
  if (*running) {
    (void)AskQuit();
    Result<bool> stopped = WaitStopped(coding, kReinstallWait, clock);
    if (!stopped) {
      out.error = stopped.error();
      return out;
    }
    // On timeout Apply is not run, so the running tray and the agent stay as they were.
    if (!*stopped) {
      out.error = Error("the Trelvik tray that was running did not stop within 15 seconds; it is left as it was");
      return out;
    }
    out.done.push_back("stopped the Trelvik tray that ran the replaced program");
  }
  Outcome applied = Apply(self, bench_path, coding);
  out.done.insert(out.done.end(), applied.done.begin(), applied.done.end());
  // Done lines are joined with the stopped line first; notes and error come from Apply alone.
  out.notes = std::move(applied.notes);
  out.error = std::move(applied.error);
  return out;
}

Removal Remove(const std::string& self, const std::string& coding, bool dry_run) {
  Removal out;
  if (dry_run) {
    out.removed.push_back(std::string("Trelvik in ") + kMenuBar + ", and its start at sign-in, if either is there");
    return out;
  }
  // A lock that cannot be tried is asked to quit all the same: a quit
  // request to an app that is not running does nothing.
  Result<bool> running = Running(coding);
  // A lock that is free skips the quit; the closed line needs the quit request itself to succeed.
  if ((!running || *running) && AskQuitAll()) out.removed.push_back(std::string("closed Trelvik in ") + kMenuBar);
  const std::unique_ptr<Startup> startup = Platform(self);
  // Without the app there is no Startup, so an existing agent file stays and nothing is reported.
  if (!startup || !startup->Enabled()) return out;
  if (Status off = startup->Set(false); !off) {
    out.problems.push_back("start at sign-in (" + startup->Where() + "): " + off.error().message);
  } else {
    out.removed.push_back("start at sign-in for Trelvik (" + startup->Where() + ")");
  }
  return out;
}

}  // namespace trelvik::traystart
