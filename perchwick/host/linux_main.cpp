// Perchwick on Linux: the app's core without a window system. Each menu is
// written as its tooltip line and its rows (the lines of describe), ended
// by an empty line, on standard output; the person's actions come as lines
// on standard input:
//
//   pick <title>   picks the first enabled row with that title
//   reopen         the app is opened again
//   quit           the system asks the app to quit
//   power-off      macOS logs out or shuts down
//
// The end of standard input is a quit. With TRELVIK_TEST=1,
// --menu-file FILE writes the menus to FILE instead.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "core/app.hpp"
#include "core/cli.hpp"
#include "core/loop.hpp"

namespace {

using perchwick::MenuModel;

class TextShell : public perchwick::Shell {
 public:
  TextShell(std::ostream& out, perchwick::LoopQueue& loop) : out_(out), loop_(loop) {}
  void Show(const MenuModel& model) override {
    rows_ = perchwick::Rows(model);
    out_ << "tooltip: " << (model.tooltip.empty() ? "Trelvik" : model.tooltip) << "\n";
    for (const std::string& line : perchwick::describe(rows_)) out_ << line << "\n";
    out_ << "\n" << std::flush;
  }
  void Terminate(bool) override { loop_.Stop(); }
  const std::vector<perchwick::Row>& rows() const { return rows_; }

 private:
  std::ostream& out_;
  perchwick::LoopQueue& loop_;
  std::vector<perchwick::Row> rows_;
};

// One copy per user: a lock on a file in the log folder. A second copy
// ends at once with status 0.
bool onlyCopy(const std::string& folder) {
  const std::string path = folder + "/perchwick.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // no lock file: nothing to tell copies apart by
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // held until the process ends
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> done = perchwick::Command(args, "dev", std::cout, std::cerr)) return *done;

  std::signal(SIGPIPE, SIG_IGN);
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "/";
  bool menuBarOnly = false;
  std::string menuFile;
  const bool test = [] {
    const char* t = std::getenv("TRELVIK_TEST");
    return t != nullptr && std::string(t) == "1";
  }();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--menu-bar-only") menuBarOnly = true;
    if (test && args[i] == "--menu-file" && i + 1 < args.size()) menuFile = args[++i];
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(perchwick::LogFolder(home), ec);
  }
  if (!onlyCopy(perchwick::LogFolder(home))) return 0;

  std::ofstream file;
  if (!menuFile.empty()) file.open(menuFile, std::ios::app);
  std::ostream& out = menuFile.empty() ? std::cout : file;

  auto loop = std::make_shared<perchwick::LoopQueue>();
  TextShell shell(out, *loop);
  perchwick::App app(shell, loop, menuBarOnly, home);
  loop->Post([&] { app.DidFinishLaunching(); });

  // The person's actions, read on a thread of their own.
  std::thread([loop, &app, &shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      loop->Post([&app, &shell, line] {
        if (line.starts_with("pick ")) {
          const std::string title = line.substr(5);
          for (const perchwick::Row& row : shell.rows()) {
            if (!row.separator && row.enabled && row.title == title) {
              app.Picked(row);
              return;
            }
          }
        } else if (line == "reopen") {
          app.ShouldHandleReopen();
        } else if (line == "quit") {
          if (app.ShouldTerminate()) shell.Terminate(false);
        } else if (line == "power-off") {
          app.WillPowerOff();
        }
      });
    }
    loop->Post([&app, &shell] {
      if (app.ShouldTerminate()) shell.Terminate(false);
    });
  }).detach();

  loop->Run();
  app.WillTerminate();
  out << std::flush;
  std::_Exit(0);
}
