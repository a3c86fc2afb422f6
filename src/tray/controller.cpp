/*
 * Keeps the tray's sign-in state, availability, dispatcher status and summary of local coding
 * sessions, and carries out the menu's picks. Tick is the periodic pass: it renews the sign-in
 * when due, hands the dispatcher a changed presence word and steps it, then re-reads the session
 * folders at most every 30 seconds. Sign-in, sign-out and availability picks end with a Tick, so
 * the dispatcher hears the new presence at once. Shared fields live under mu_, and presence_mu_ is
 * taken before mu_ to keep every presence handoff from coming after Shutdown's. Replaced compares
 * the program file's device and inode with those WatchExecutable recorded.
 */
#include "tray/controller.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "effects/effects.hpp"
#include "effects/terminal.hpp"
#include "projects/context.hpp"
#include "state/state.hpp"
#include "traystart/prefs.hpp"

namespace trelvik::tray {
namespace {

// A sign-in left offline by a failed renewal is retried this soon rather than after the full
// RefreshEvery.
constexpr auto kOfflineRetry = std::chrono::minutes(2);
// Session folders are re-read at most this often, since each read walks files on disk.
constexpr auto kLocalEvery = std::chrono::seconds(30);
constexpr auto kLoginLimit = std::chrono::minutes(5);
// Session lines beyond this count fold into one "and N more" line.
constexpr std::size_t kMaxSessionLines = 6;

// The device and inode pair names the file itself rather than its path, so a different file put in
// place under the same path gives a different pair. A failed stat, such as for a missing file,
// gives nullopt.
std::optional<std::pair<dev_t, ino_t>> fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

// ---- Opener ------------------------------------------------------------------------

Status MacOpener::Browser(const std::string& address) {
  if (!effects::OpenFile(address)) return Fail("the browser could not be opened");
  return {};
}

Status MacOpener::Launcher() {
  if (!effects::OpenTab(effects::FindHost(), "Trelvik", self_, {"launch"}, dev_root_))
    return Fail("Terminal could not be opened for the launcher");
  return {};
}

Status MacOpener::LinkConsole() {
  if (!effects::OpenTab(effects::FindHost(), "Link Trelvik to Quenlo", self_, {"development", "link"}, dev_root_))
    return Fail("Terminal could not be opened to link this bench");
  return {};
}

Status MacOpener::Logs() {
  Result<std::string> dir = effects::LogDir();
  if (!dir) return Fail(dir.error());
  if (!effects::OpenFile(*dir)) return Fail("Finder could not open " + *dir);
  return {};
}

// ---- Controller --------------------------------------------------------------------

Controller::Controller(Parts parts) : Now([] { return core::Time(std::chrono::system_clock::now()); }), p_(std::move(parts)) {
  // Any stored value other than exactly "yes", including none, starts the person as not available.
  available_ = traystart::ReadPrefs(p_.DevRoot)["Available"] == "yes";
  loadIdentity();
}

// Sets the starting state without renewing anything. A stored session starts as "offline", so the
// first Tick renews it. Any failure other than not-configured, an unreadable store included, reads
// as signed out.
void Controller::loadIdentity() {
  if (!p_.ID) {
    idState_ = "setup";
    idDetail_ = p_.IDError ? p_.IDError->message : "";
    return;
  }
  Result<Session> current = p_.ID->Current();
  if (current) {
    session_ = *current;
    idState_ = "offline";
  } else if (current.error().Is(kSignInNotConfigured)) {
    idState_ = "setup";
    idDetail_ = current.error().message;
  } else {
    idState_ = "signed_out";
  }
}

// Caller holds mu_. An offline sign-in reports "paused" even when available, and the "setup" and
// "revoked" states fall through to "signed_out".
std::string Controller::presenceLocked() const {
  if (idState_ == "offline") return "paused";
  if (idState_ == "signed_in") return available_ ? "available" : "paused";
  return "signed_out";
}

// Callers make sure p_.ID is set. The renewal runs before mu_ is taken, so a slow network does not
// hold up menu reads. lastRefresh_ is stamped whatever the outcome, so a failed renewal waits
// kOfflineRetry before the next try. A general failure keeps session_ and only marks the state
// offline.
void Controller::refresh() {
  Result<Session> renewed = p_.ID->Refresh();
  std::lock_guard lock(mu_);
  lastRefresh_ = Now();
  if (renewed) {
    session_ = *renewed;
    idState_ = "signed_in";
    idDetail_.clear();
  } else if (renewed.error().Is(kSignInRevoked)) {
    session_.reset();
    idState_ = "revoked";
    idDetail_ = renewed.error().message;
  } else if (renewed.error().Is(kNotSignedIn)) {
    session_.reset();
    idState_ = "signed_out";
  } else {
    idState_ = "offline";
    idDetail_ = renewed.error().message;
  }
}

void Controller::Tick() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    // There is no renewal without a session or while a browser sign-in is under way. lastRefresh_
    // starts at its zero value, so the first Tick after start is due at once.
    if (p_.ID && session_ && !signingIn_) {
      const auto since = Now() - lastRefresh_;
      // For example, an offline state 119 seconds after the last try is not due, and at 120
      // seconds it is; a signed-in state waits RefreshEvery, 3600 seconds by default.
      due = (idState_ == "offline" && since >= kOfflineRetry) || since >= RefreshEvery;
    }
  }
  if (due) refresh();

  if (p_.D) {
    bool shut_down = false;
    {
      std::lock_guard handing(presence_mu_);
      shut_down = shutDown_;
      std::string push;
      if (!shut_down) {
        std::lock_guard lock(mu_);
        const std::string word = presenceLocked();
        // pushed_ holds the last word handed over, so SetPresence is called only on a change and
        // not on every tick.
        if (word != pushed_) push = pushed_ = word;
      }
      if (!push.empty()) p_.D->SetPresence(push);
    }
    // After Shutdown the dispatcher is neither stepped nor read again.
    if (!shut_down) {
      p_.D->Step();
      // Step and Status run outside mu_; the copy is then stored so Replaced can see whether a
      // remote execution runs.
      DispatchStatus status = p_.D->Status();
      std::lock_guard lock(mu_);
      dstatus_ = std::move(status);
    }
  }

  bool read = false;
  {
    std::lock_guard lock(mu_);
    read = Now() - localRead_ >= kLocalEvery;
  }
  if (read) {
    // The folders are read outside the lock, and only the results are stored under it.
    auto [summary, lines] = LocalWork();
    std::lock_guard lock(mu_);
    localSummary_ = std::move(summary);
    local_ = std::move(lines);
    localRead_ = Now();
  }
}

void Controller::say(const Status& outcome) {
  std::lock_guard lock(mu_);
  // A success clears the note; a failure shows its message.
  note_ = outcome ? "" : outcome.error().message;
}

void Controller::signIn(bool reconnect, const std::stop_token& stop) {
  if (!p_.ID) {
    // With no sign-in store, the pick shows the store's error, or clears the note when there is
    // none.
    say(p_.IDError ? Status(std::unexpected(*p_.IDError)) : Status{});
    return;
  }
  // Reconnect first tries a plain renewal. Only when that does not reach "signed_in" does it fall
  // through to a browser sign-in.
  if (reconnect) {
    refresh();
    bool good = false;
    {
      std::lock_guard lock(mu_);
      good = idState_ == "signed_in";
    }
    if (good) {
      Tick();
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    // A second pick while a browser sign-in is under way returns here without starting another;
    // the flag also keeps Tick from renewing in the meantime.
    if (signingIn_) return;
    signingIn_ = true;
    note_ = "finish signing in in the browser";
  }
  // Login runs without mu_ held and may take up to kLoginLimit. Without an opener, the browser
  // step reports a failure to Login.
  Result<Session> got = p_.ID->Login(
      kLoginLimit,
      [this](const std::string& address) {
        return p_.Open ? p_.Open->Browser(address) : Status(Fail("the browser could not be opened"));
      },
      stop);
  {
    std::lock_guard lock(mu_);
    signingIn_ = false;
    // A failed login leaves session_ and idState_ as they were, and only the note shows why.
    if (!got) {
      note_ = got.error().message;
    } else {
      session_ = *got;
      idState_ = "signed_in";
      idDetail_.clear();
      note_.clear();
      // The fresh session counts as just renewed, so the next renewal comes RefreshEvery later.
      lastRefresh_ = Now();
    }
  }
  // Serving stopped: the ending is not held up by a refresh pass.
  if (stop.stop_requested()) return;
  Tick();
}

void Controller::Act(std::int64_t id, std::stop_token stop) {
  switch (id) {
    case kAvailable: {
      {
        std::lock_guard lock(mu_);
        // The toggle and its stored form change together under mu_; a failed write of the prefs is
        // ignored.
        available_ = !available_;
        (void)traystart::SetPrefs(p_.DevRoot, {{"Available", available_ ? "yes" : "no"}});
      }
      Tick();
      return;
    }
    case kSignIn: signIn(false, stop); return;
    case kSignOut: {
      // Delete's result is ignored: the controller counts as signed out even if the stored sign-in
      // could not be removed.
      if (p_.ID) (void)p_.ID->Delete();
      {
        std::lock_guard lock(mu_);
        session_.reset();
        idState_ = "signed_out";
        note_ = "signed out";
      }
      Tick();
      return;
    }
    case kReconnect: signIn(true, stop); return;
    case kLink:
      if (p_.Open) say(p_.Open->LinkConsole());
      return;
    case kOpenLauncher:
      if (p_.Open) say(p_.Open->Launcher());
      return;
    case kOpenLogs:
      if (p_.Open) say(p_.Open->Logs());
      return;
    case kStartAtSignIn: {
      if (!p_.Startup) return;
      std::lock_guard one_at_a_time(startup_mu_);
      // The new value is the flip of what the agent reports now, and the choice is recorded only
      // after the agent was set.
      const bool on = !p_.Startup->Enabled();
      Status outcome = p_.Startup->Set(on);
      if (outcome) outcome = traystart::RecordChoice(p_.DevRoot, on);
      say(outcome);
      return;
    }
    // Unknown ids, Quit among them, do nothing here.
    default: return;
  }
}

void Controller::Shutdown(const std::string& presence) {
  if (!p_.D) return;
  {
    std::lock_guard handing(presence_mu_);
    // The flag and the final word change under the same lock Tick holds while handing a word over,
    // so a concurrent Tick's word comes before this one or not at all.
    shutDown_ = true;
    p_.D->SetPresence(presence);
  }
  p_.D->Step();
}

void Controller::WatchExecutable(const std::string& path) {
  // If the file cannot be stat'ed now, selfInfo_ stays empty and Replaced never reports a
  // replacement.
  std::optional<std::pair<dev_t, ino_t>> id = fileID(path);
  std::lock_guard lock(mu_);
  selfPath_ = path;
  selfInfo_ = id;
}

bool Controller::Replaced() {
  std::string path;
  std::optional<std::pair<dev_t, ino_t>> was;
  {
    std::lock_guard lock(mu_);
    // While the last Tick saw a remote execution running, a replacement is never reported.
    if (dstatus_.Running) return false;
    path = selfPath_;
    was = selfInfo_;
  }
  if (path.empty() || !was) return false;
  std::optional<std::pair<dev_t, ino_t>> now = fileID(path);
  // A file that has been removed is not counted as replaced; only a readable file with a different
  // pair is.
  return now && *now != *was;
}

MenuMessage Controller::Message() {
  MenuMessage menu;
  menu.Tooltip = Tooltip();
  menu.Items = Model();
  return menu;
}

std::string Controller::State() {
  std::lock_guard lock(mu_);
  return idState_;
}
std::string Controller::Note() {
  std::lock_guard lock(mu_);
  return note_;
}
bool Controller::Available() {
  std::lock_guard lock(mu_);
  return available_;
}

// ---- The bench's own sessions ---------------------------------------------------------

std::vector<std::string> Controller::SessionFolders() const {
  if (!p_.Bench) return {};
  // The gate view's folders take precedence when BenchPath is set; an empty list falls back to the
  // project folders.
  if (!BenchPath.empty()) {
    projects::GateView view = projects::GateBench(BenchPath, p_.Bench);
    if (!view.Folders.empty()) return view.Folders;
  }
  std::vector<std::string> folders;
  for (const benchfile::ProjectFolder& project : p_.Bench->Projects) {
    for (const std::string& folder : project.Folders) {
      // Absolute and UNC paths are kept as given, and so is every folder when there is no planning
      // folder; others are joined onto it, so "a/sessions" under planning folder "/p" becomes
      // "/p/a/sessions".
      if (folder.starts_with("/") || folder.starts_with("\\\\") || p_.Bench->PlanningFolder.empty()) {
        folders.push_back(folder);
      } else {
        folders.push_back(core::Join(p_.Bench->PlanningFolder, folder));
      }
    }
  }
  return folders;
}

std::pair<std::string, std::vector<std::string>> Controller::LocalWork() const {
  if (!p_.Bench) return {};
  // The order of this table gives both the index into counts and the order of the summary.
  static constexpr std::string_view kStates[] = {"running", "queued", "stalled"};
  std::set<std::string> counted;
  int counts[3] = {0, 0, 0};
  std::vector<std::string> lines;
  for (const std::string& folder : SessionFolders()) {
    for (const auto& [name, record] : state::ReadFolder(folder)) {
      // A name already counted from an earlier folder is skipped, so the first folder's record
      // wins.
      if (counted.contains(name)) continue;
      const std::string word = record.State();
      const auto* at = std::find(std::begin(kStates), std::end(kStates), word);
      if (at == std::end(kStates)) continue;
      const std::string bench = std::string(core::TrimSpace(record.Get(state::key::kBench)));
      // Records naming another bench are skipped, with the names compared regardless of case; a
      // record without a bench, or a bench config without a name, is counted.
      if (!bench.empty() && !p_.Bench->Name.empty() && !core::EqualFold(bench, p_.Bench->Name)) continue;
      counted.insert(name);
      ++counts[at - std::begin(kStates)];
      std::string shown = word;
      // The word is one of kStates, so its first letter is a lowercase ASCII letter; "queued"
      // becomes "Queued".
      shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
      lines.push_back(shown + ": " + name);
    }
  }
  if (counted.empty()) return {"No coding sessions running on this bench", {}};
  // Whole lines are sorted, which groups them by state and then by name.
  std::sort(lines.begin(), lines.end());
  // For example, nine lines keep the first six plus "and 3 more - open the launcher"; exactly six
  // lines get no extra line.
  if (lines.size() > kMaxSessionLines) {
    const std::size_t more = lines.size() - kMaxSessionLines;
    lines.resize(kMaxSessionLines);
    lines.push_back("and " + std::to_string(more) + " more - open the launcher");
  }
  std::string summary = "Coding sessions here: ";
  bool first = true;
  // Only states with a nonzero count are named, in kStates order.
  for (int i = 0; i < 3; ++i) {
    if (counts[i] == 0) continue;
    if (!first) summary += ", ";
    summary += std::to_string(counts[i]) + " " + std::string(kStates[i]);
    first = false;
  }
  return {summary, lines};
}

}  // namespace trelvik::tray
