/*
 * Runs one `trelvik tray --stdio` child at a time and links it to the shell. startChild forks the
 * child over two pipes, then starts two detached threads: one reads the child's output and one
 * waits for it to end. Each thread posts its events to the queue, tagged with the child's
 * generation. deliver, outputClosed and childExited run on the queue and drop events from any
 * other generation. settle then chooses among a restart, the end of the app and the stopped menu.
 * beginExit sends a line and arms a timeout, and finishExit calls Shell::Terminate at most once.
 */
#include "core/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace perchwick {
namespace {

// The S_ISDIR check is needed because access(X_OK) succeeds on a searchable folder.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Both ends close on exec, so no later child inherits another child's pipe; the dup2 copies onto
// 0, 1 and 2 lose the flag and so survive execv.
bool cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

// An empty TRELVIK_PATH is skipped, and the first candidate that passes executableFile wins.
std::optional<std::string> findTrelvik() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("TRELVIK_PATH"); env != nullptr && *env != '\0') candidates.emplace_back(env);
  candidates.emplace_back("/usr/local/bin/trelvik");
  candidates.emplace_back("/Applications/Trelvik.app/Contents/MacOS/trelvik");
  for (const std::string& c : candidates)
    if (executableFile(c)) return c;
  return std::nullopt;
}

// openOnNextMenu_ starts true only for a full launch, so such a launch asks for the launcher with
// the child's first menu.
App::App(Shell& shell, std::shared_ptr<Queue> queue, bool menuBarOnly, std::string home)
    : shell_(shell), queue_(std::move(queue)), home_(std::move(home)), menuBarOnly_(menuBarOnly),
      openOnNextMenu_(!menuBarOnly) {}

void App::note(const std::string& message) { log_.Note(message); }

void App::DidFinishLaunching() {
  (void)log_.Open(LogFolder(home_));
  startChild();
}

void App::show(const MenuModel& model) { shell_.Show(model); }

void App::startChild() {
  const std::optional<std::string> path = findTrelvik();
  if (!path) {
    note("trelvik not found (TRELVIK_PATH, /usr/local/bin/trelvik, /Applications/Trelvik.app)");
    show(NotInstalledMenu());
    return;
  }
  // The new generation makes queued events of the previous child stale, and the per-child flags
  // start over.
  ++generation_;
  sawQuit_ = false;
  hasMenu_ = false;
  stdoutClosed_ = false;
  exitStatus_.reset();
  show(StartingMenu());

  int in[2], out[2];
  if (!cloexecPipe(in)) {
    note("could not start " + *path + ": " + std::strerror(errno));
    show(StoppedMenu());
    return;
  }
  if (!cloexecPipe(out)) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    note("could not start " + *path + ": " + std::strerror(e));
    show(StoppedMenu());
    return;
  }
  // The child's stderr goes to the log's fd, or else to /dev/null; only that /dev/null fd is
  // closed in the parent afterwards.
  const int err = log_.fd() >= 0 ? log_.fd() : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    // Status 127 for a failed chdir or exec is neither 0 nor 75, so settle shows the stopped menu.
    if (::chdir(home_.c_str()) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    char* const argv[] = {const_cast<char*>(path->c_str()), const_cast<char*>("tray"),
                          const_cast<char*>("--stdio"), nullptr};
    ::execv(path->c_str(), argv);
    _exit(127);
  }
  // errno is saved here because the close calls below may change it.
  const int forkErrno = errno;
  if (err != log_.fd()) ::close(err);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    note("could not start " + *path + ": " + std::strerror(forkErrno));
    show(StoppedMenu());
    return;
  }
  note("started " + *path + " tray --stdio (pid " + std::to_string(pid) + ")");
  child_ = pid;
  childIn_ = in[1];
  // The threads hold their own copy of the queue pointer and the generation of this child.
  const int gen = generation_;
  std::shared_ptr<Queue> queue = queue_;

  // The reader of this child's output.
  std::thread([this, queue, gen, fd = out[0]] {
    LineSplitter splitter;
    char buf[65536];
    const auto hand = [&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        std::optional<ChildMessage> msg = parseMessage(line);
        // Lines that parseMessage rejects are skipped.
        if (!msg) continue;
        queue->Post([this, m = std::move(*msg), gen] { deliver(m, gen); });
      }
    };
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // EOF or a read error ends reading; EINTR only retries.
      if (n <= 0) break;
      hand(splitter.feed(std::string_view(buf, static_cast<std::size_t>(n))));
    }
    // Whatever the splitter still holds is passed on, and outputClosed is posted after every
    // message, so the queue keeps that order.
    hand(splitter.finish());
    ::close(fd);
    queue->Post([this, gen] { outputClosed(gen); });
  }).detach();

  // The watcher of this child's end.
  std::thread([this, queue, gen, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ExitStatus how;
    // For example, kill -9 gives {9, true}, logged as "trelvik ended by signal 9".
    if (WIFSIGNALED(status)) {
      how = {WTERMSIG(status), true};
    } else {
      how = {WEXITSTATUS(status), false};
    }
    queue->Post([this, gen, how] { childExited(gen, how); });
  }).detach();
}

void App::deliver(const ChildMessage& msg, int gen) {
  if (gen != generation_) return;
  if (msg.kind == ChildMessage::Kind::kMenu) {
    hasMenu_ = true;
    show(msg.menu);
    // The launcher is asked for at most once per request and never during an exit.
    if (openOnNextMenu_ && !exiting_) {
      openOnNextMenu_ = false;
      send(PickLine(kActOpenLauncher));
    }
    return;
  }
  // Every message that is not a menu is taken as a request to quit.
  sawQuit_ = true;
  note("trelvik asked to quit");
  finishExit();
}

void App::outputClosed(int gen) {
  if (gen != generation_) return;
  stdoutClosed_ = true;
  if (exitStatus_) settle(gen);
}

// If a grandchild still holds the output open, settle runs after 1 s without waiting for EOF.
void App::childExited(int gen, ExitStatus status) {
  if (gen != generation_) return;
  exitStatus_ = status;
  if (stdoutClosed_) {
    settle(gen);
  } else {
    queue_->PostAfter(1.0, [this, gen] { settle(gen); });
  }
}

void App::settle(int gen) {
  // Setting child_ to -1 makes a second settle, from the timer or from outputClosed, do nothing.
  if (gen != generation_ || child_ < 0 || !exitStatus_) return;
  child_ = -1;
  if (childIn_ >= 0) ::close(childIn_);
  childIn_ = -1;
  const ExitStatus how = *exitStatus_;
  note((how.signalled ? "trelvik ended by signal " : "trelvik exited ") + std::to_string(how.status));
  // The first match decides: an exit in progress ends the app, status 75 restarts even after a
  // quit message, a quit message or status 0 ends the app, and anything else (e.g. exit 1) shows
  // the stopped menu.
  if (exiting_) {
    finishExit();
  } else if (!how.signalled && how.status == kRestartCode) {
    note("trelvik was updated; starting the new one");
    startChild();
  } else if (sawQuit_ || (!how.signalled && how.status == 0)) {
    finishExit();
  } else {
    show(StoppedMenu());
  }
}

void App::send(const std::string& line) {
  if (childIn_ < 0) return;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // The write is repeated until every byte of the line and its newline is written.
  while (left > 0) {
    const ssize_t n = ::write(childIn_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      note(std::string("could not write to trelvik: ") + std::strerror(errno));
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void App::Picked(const Row& row) {
  if (row.local) {
    if (*row.local == "restart") {
      startChild();
    } else if (*row.local == "quit") {
      // With no child running, quit ends the app at once.
      if (child_ < 0) {
        finishExit();
      } else {
        beginExit(PickLine(kActQuit), kQuitWait);
      }
    }
    return;
  }
  if (row.tag == kActQuit) {
    beginExit(PickLine(kActQuit), kQuitWait);
    return;
  }
  send(PickLine(row.tag));
}

void App::beginExit(const std::string& line, double wait) {
  if (child_ < 0) {
    finishExit();
    return;
  }
  // Each call sends its line, so two Quit picks send {"act":9} twice. A second 10 s wait arms no
  // timer, but a 4 s shutdown wait is always armed.
  const bool already = exiting_;
  exiting_ = true;
  send(line);
  const std::string secs = std::to_string(static_cast<int>(wait));
  note("sent " + line + "; waiting up to " + secs + " s for trelvik");
  if (wait >= kQuitWait && already) return;
  queue_->PostAfter(wait, [this, secs] {
    if (exitDone_) return;
    note("trelvik did not exit in " + secs + " s");
    finishExit();
  });
}

void App::finishExit() {
  if (exitDone_) return;
  exitDone_ = true;
  // The shell is told whether it is answering a terminate question that ShouldTerminate left
  // pending.
  if (terminateReplyPending_) {
    terminateReplyPending_ = false;
    shell_.Terminate(true);
  } else {
    shell_.Terminate(false);
  }
}

// Without a child, one is started and asked for the launcher, unless an exit is under way. A child
// with a menu is asked at once; otherwise the request waits for its first menu.
void App::ShouldHandleReopen() {
  note("reopened");
  if (child_ < 0) {
    if (!exiting_) {
      openOnNextMenu_ = true;
      startChild();
    }
  } else if (hasMenu_) {
    send(PickLine(kActOpenLauncher));
  } else {
    openOnNextMenu_ = true;
  }
}

// Returning false defers the answer until finishExit calls Terminate(true).
bool App::ShouldTerminate() {
  if (exitDone_ || child_ < 0) return true;
  terminateReplyPending_ = true;
  if (!exiting_) beginExit(PickLine(kActQuit), kQuitWait);
  return false;
}

void App::WillTerminate() {
  // Closing the child's input gives it EOF on stdin.
  if (childIn_ >= 0) ::close(childIn_);
  childIn_ = -1;
  note("quit");
}

void App::WillPowerOff() {
  note("macOS is logging out or shutting down");
  if (child_ >= 0) {
    beginExit(std::string(kShutdownLine), kShutdownWait);
  } else {
    finishExit();
  }
}

}  // namespace perchwick
