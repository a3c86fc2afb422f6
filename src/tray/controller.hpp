#pragma once
// The tray controller: the state behind the menu-bar menu (the Microsoft
// sign-in, the person's availability for remote work, the remote-work
// dispatcher's status, the bench's own coding sessions, the note of the
// last action) and the actions of its rows. The menu model (Model,
// Tooltip) reads it; the tray server drives it.
//
// The sign-in and the dispatcher are reached through the small interfaces
// below, so the tray holds no knowledge of how either works.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "tray/protocol.hpp"
#include "tray/server.hpp"
#include "traystart/traystart.hpp"

namespace trelvik::tray {

// The signed-in person.
struct Session {
  std::string Name;
  std::string Username;
};

// Failures of the sign-in that the controller tells apart.
inline constexpr ErrorKind kSignInNotConfigured{"Microsoft sign-in is not set up on this bench"};
inline constexpr ErrorKind kSignInRevoked{"the sign-in was revoked or has expired"};
inline constexpr ErrorKind kNotSignedIn{"not signed in"};

// The Microsoft sign-in as the tray uses it.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // The stored sign-in, not renewed.
  virtual Result<Session> Current() = 0;
  // Renews the stored sign-in.
  virtual Result<Session> Refresh() = 0;
  // Signs in through the browser, opening the authorisation address with
  // `open`, within `limit`; the wait for the browser ends early, failed,
  // when stop is asked on `stop`.
  virtual Result<Session> Login(std::chrono::seconds limit, const std::function<Status(const std::string&)>& open,
                                std::stop_token stop) = 0;
  // Removes the stored sign-in.
  virtual Status Delete() = 0;
};

// A remote execution as the menu shows it.
struct Execution {
  std::string Session;
  std::string Phase;
};

// The dispatcher's status after its last step.
struct DispatchStatus {
  std::string Presence;  // as last announced; empty when nothing was yet
  std::optional<Execution> Running;
  std::vector<Execution> Open;
  std::vector<std::string> Refused;
  std::string LastError;
};

// The remote-work dispatcher as the tray uses it.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void SetPresence(const std::string& presence) = 0;
  virtual void Step() = 0;
  virtual DispatchStatus Status() = 0;
};

// The bench's remote-work settings as far as the menu shows them.
struct RemoteSettings {
  bool SetUp = false;   // an origin is named
  bool Linked = false;  // and the bench is registered with it
};
using RemoteSettingsReader = std::function<RemoteSettings(const std::string& coding)>;

// Opens other programs for the menu's rows.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status Browser(const std::string& address) = 0;
  virtual Status Launcher() = 0;
  virtual Status LinkConsole() = 0;
  virtual Status Logs() = 0;
};

// The opener of a Mac: Terminal tabs running `Self` in `DevRoot`, the
// Finder and the browser.
class MacOpener : public Opener {
 public:
  MacOpener(std::string self, std::string dev_root) : self_(std::move(self)), dev_root_(std::move(dev_root)) {}
  Status Browser(const std::string& address) override;
  Status Launcher() override;
  Status LinkConsole() override;
  Status Logs() override;

 private:
  std::string self_;
  std::string dev_root_;
};

// What the controller is made of.
struct Parts {
  std::string DevRoot;
  std::shared_ptr<benchfile::Config> Bench;
  std::shared_ptr<SignIn> ID;       // none when the sign-in store did not open
  std::optional<Error> IDError;     // why ID is none
  std::shared_ptr<Dispatcher> D;    // none when remote work is off
  std::shared_ptr<traystart::Startup> Startup;  // none when not available
  std::shared_ptr<Opener> Open;
  RemoteSettingsReader Remote;      // none: remote work is never set up
};

class Controller : public Served {
 public:
  explicit Controller(Parts parts);

  // The clock; the system clock unless a test sets another.
  std::function<core::Time()> Now;
  // How often a good sign-in is renewed.
  std::chrono::seconds RefreshEvery{3600};
  // The path of BENCH.md; set before serving, then only read.
  std::string BenchPath;

  // Records the identity of the program file at `path`.
  void WatchExecutable(const std::string& path);

  void Tick() override;
  void Act(std::int64_t id, std::stop_token stop = {}) override;
  bool Replaced() override;
  void Shutdown(const std::string& presence) override;
  MenuMessage Message() override;

  std::string Tooltip();
  std::vector<Item> Model();

  // The summary line and the session lines of the bench's running, queued
  // and stalled sessions.
  std::pair<std::string, std::vector<std::string>> LocalWork() const;
  // The sessions folders of the bench.
  std::vector<std::string> SessionFolders() const;

  // The sign-in state word: "setup", "offline", "signed_in", "signed_out"
  // or "revoked".
  std::string State();
  std::string Note();
  bool Available();

 private:
  void loadIdentity();
  void refresh();
  void signIn(bool reconnect, const std::stop_token& stop);
  void say(const Status& outcome);
  std::string presenceLocked() const;

  Parts p_;
  // Held through one start-at-sign-in change (reading the agent, setting
  // it, recording the choice), so that picks in quick succession are
  // carried out one after another and the agent and the choice agree.
  std::mutex startup_mu_;
  // Held while a presence word is chosen and handed to the dispatcher, so
  // that none is handed over after the word of the shutdown: a pick that
  // ends after the dispatcher was told the bench is going changes nothing
  // there. Taken before mu_, never while it is held.
  std::mutex presence_mu_;
  bool shutDown_ = false;  // under presence_mu_
  std::mutex mu_;
  std::optional<Session> session_;
  std::string idState_;
  std::string idDetail_;
  bool available_ = false;
  core::Time lastRefresh_{};
  bool signingIn_ = false;
  std::string note_;
  std::string pushed_;
  DispatchStatus dstatus_;
  std::vector<std::string> local_;
  std::string localSummary_;
  core::Time localRead_{};
  std::string selfPath_;
  std::optional<std::pair<dev_t, ino_t>> selfInfo_;
};

}  // namespace trelvik::tray
