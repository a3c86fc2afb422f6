#pragma once
// The bench's private folder: ".bench" under the coding folder, and the
// files and folders the program keeps there. Every path into it is joined
// here, so the layout is written down once.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelvik::benchfile {

class Layout {
 public:
  explicit Layout(std::string codingFolder) : coding_(std::move(codingFolder)) {}

  const std::string& Coding() const { return coding_; }

  // "<coding>/.bench".
  std::string Private() const;
  // Creates the private folder (mode 0755) when it is missing.
  Status MakePrivate() const;

  // One file (or folder) straight inside the private folder, by its name.
  std::string File(std::string_view name) const;

  std::string Log() const { return File("trelvik.log"); }                    // the launcher log
  std::string LastMenu() const { return File("last-menu.md"); }              // the menu last shown
  std::string Maintenance() const { return File("maintenance.md"); }         // maintenance settings
  std::string Identity() const { return File("identity.md"); }               // the signed-in identity's cache
  std::string PullRequests() const { return File("pull-requests.json"); }    // the pull-request cache
  std::string GateFinished() const { return File("gate-finished.md"); }      // finished sessions the gate saw
  std::string GhAuth() const { return File("gh-auth.md"); }                  // gh's last sign-in check
  std::string ToolVersions() const { return File("tool-versions.md"); }      // the tool versions record
  std::string Channel() const { return File("channel.md"); }                 // the product clone's channel
  std::string PerchwickNote() const { return File("perchwick.md"); }         // what setup wrote for the Perchwick
  // The note of the Terminal profile setup imported.
  std::string TerminalProfileNote() const { return File("terminal-profile.md"); }
  std::string Stopped() const { return File("stopped.log"); }                // runs that stopped early
  std::string BackgroundStarted() const { return File("background-started"); }
  std::string Notices() const { return File("notices"); }                    // the notices folder
  std::string Capacity() const { return File("capacity"); }                  // the capacity folder
  std::string Release() const { return File("trelvik.md"); }                 // the installed release's record
  std::string Development() const { return File("development"); }            // the development work folder
  std::string DevelopmentConfig() const { return File("development.md"); }   // development work settings
  std::string Portal() const { return File("portal"); }                      // the portal's outbox folder
  std::string PortalHealth() const { return File("portal.md"); }             // the portal link's last answer
  std::string Enrollment() const { return File("enroll.md"); }               // the portal enrolment

  // "profiles/<key>.json": a projects view cached under its key.
  std::string Profile(std::string_view key) const;
  // "mirror/<session>.md": a session's mirrored commit.
  std::string Mirror(std::string_view session) const;
  // "recovery/<session>/active.json": a carried-on row's recovery ledger.
  std::string RecoveryLedger(std::string_view session) const;
  // "locks/<name>.lock": a named lock file.
  std::string Lock(std::string_view name) const;

 private:
  std::string coding_;
};

}  // namespace trelvik::benchfile
