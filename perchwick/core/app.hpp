#pragma once
// Perchwick's life: one child `trelvik tray --stdio` at a time, its menus
// shown, the person's picks sent back, a new child when the old one ends
// with status 75, and an orderly exit (quit waits up to 10 s for the child,
// a log-out or power-off up to 4 s).
//
// Every event runs on the host's main queue. The reader of a child's output
// and the watcher of its end run on threads of their own and only hand
// events to the queue, each with the number (generation) of the child it
// belongs to; events of a replaced child are dropped.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/menu.hpp"

namespace perchwick {

// The host's main queue.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void Post(std::function<void()> task) = 0;
  virtual void PostAfter(double seconds, std::function<void()> task) = 0;
};

// What the host does for the app.
class Shell {
 public:
  virtual ~Shell() = default;
  // Fills the status item's menu and sets its tooltip ("Trelvik" when empty).
  virtual void Show(const MenuModel& model) = 0;
  // Ends the application: answers a pending terminate question with yes
  // when `pending`, else asks the application to terminate.
  virtual void Terminate(bool pending) = 0;
};

// Where the main program is: TRELVIK_PATH, /usr/local/bin/trelvik,
// /Applications/Trelvik.app/Contents/MacOS/trelvik; the first that is an
// executable file that is not a folder.
std::optional<std::string> findTrelvik();

inline constexpr int kRestartCode = 75;
inline constexpr double kQuitWait = 10.0;
inline constexpr double kShutdownWait = 4.0;

class App {
 public:
  App(Shell& shell, std::shared_ptr<Queue> queue, bool menuBarOnly, std::string home);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Launching has finished: opens the log and starts the child.
  void DidFinishLaunching();
  // The person opened the app again.
  void ShouldHandleReopen();
  // The system asks whether the app may terminate: true for now, false for
  // a later answer through Shell::Terminate(true).
  bool ShouldTerminate();
  void WillTerminate();
  // macOS is logging out or shutting down.
  void WillPowerOff();
  // A row was picked.
  void Picked(const Row& row);

  const Log& log() const { return log_; }
  int generation() const { return generation_; }

 private:
  struct ExitStatus {
    int status = 0;
    bool signalled = false;
  };

  void startChild();
  void deliver(const ChildMessage& msg, int gen);
  void outputClosed(int gen);
  void childExited(int gen, ExitStatus status);
  void settle(int gen);
  void beginExit(const std::string& line, double wait);
  void finishExit();
  void show(const MenuModel& model);
  void send(const std::string& line);
  void note(const std::string& message);

  Shell& shell_;
  std::shared_ptr<Queue> queue_;
  std::string home_;
  Log log_;
  bool menuBarOnly_;
  pid_t child_ = -1;
  int childIn_ = -1;
  int generation_ = 0;
  bool sawQuit_ = false;
  bool hasMenu_ = false;
  bool openOnNextMenu_;
  std::optional<ExitStatus> exitStatus_;
  bool stdoutClosed_ = false;
  bool exiting_ = false;
  bool exitDone_ = false;
  bool terminateReplyPending_ = false;
};

}  // namespace perchwick
