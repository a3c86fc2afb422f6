// The launcher log shared by every process of a bench, the panic guard, and
// the process-wide hooks record.

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/fd.hpp"
#include "benchfile/layout.hpp"
#include "core/files.hpp"
#include "core/flock.hpp"
#include "core/paths.hpp"
#include "core/timefmt.hpp"
#include "launcher/launcher.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {

namespace {

// How many earlier entries survive each write: with the new one the file
// holds at most 401 lines.
constexpr size_t kKeptLines = 400;

// Other processes hold the lock only while they rewrite the file; a holder
// that hangs must not stop this process, which then writes unlocked.
constexpr std::chrono::milliseconds kLockWait{5000};

std::mutex& rootMutex() {
  static std::mutex m;
  return m;
}

std::string& rootSlot() {
  static std::string root;
  return root;
}

// Remembers a non-empty root and returns the root to write under.
std::string takeRoot(std::string_view root) {
  std::lock_guard lock(rootMutex());
  if (!root.empty()) rootSlot() = std::string(root);
  return rootSlot();
}

std::string entry(std::string_view message) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = core::Format(core::Time(now), "2006-01-02T15:04:05Z07:00");
  line += ' ';
  for (char c : message) line += c == '\n' ? ' ' : c;
  return line;
}

// The log's new text: the last earlier lines and the entry.
std::string withEntry(std::string_view old, const std::string& line) {
  while (!old.empty() && old.back() == '\n') old.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = old.find('\n', start);
    lines.push_back(old.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const size_t from = lines.size() > kKeptLines ? lines.size() - kKeptLines : 0;
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    text += lines[i];
    text += '\n';
  }
  text += line;
  const size_t first = text.find_first_not_of('\n');
  text.erase(0, first == std::string::npos ? text.size() : first);
  text += '\n';
  return text;
}

// Writes `text` over the file from its start and then cuts what is left of
// the old text, so the file is never seen empty.
void writeInPlace(const std::string& path, const std::string& text) {
  auto fd = core::Open(path, O_WRONLY | O_CREAT, 0644);
  if (!fd) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd->get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
  (void)::ftruncate(fd->get(), static_cast<off_t>(text.size()));
}

// The failure's text: an exception's message, an error's message, or what
// kind of value was thrown.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.message;
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown failure";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = std::string("unexpected ") + (status == 0 && name ? name : type->name());
  std::free(name);
  return text;
}

// The call stack of the guard that caught the failure, one frame a line.
std::string callTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    trace += names ? names[i] : "?";
    trace += '\n';
  }
  std::free(names);
  return trace;
}

[[noreturn]] void panic(const context::PanicHandler& on_panic, std::string_view place,
                        const std::exception_ptr& failure) {
  const Error error(failureText(failure));
  const std::string trace = callTrace();
  Log("", "panic in " + std::string(place) + ": " + error.message);
  ui::Out().flush();
  ui::FlushOut();
  std::fprintf(stderr, "trelvik hit an unexpected error (%s); nothing else was changed.\n", error.message.c_str());
  std::fflush(stderr);
  try {
    if (on_panic) on_panic(place, error, trace);
  } catch (...) {
    // The report of a failure must not turn into a second one.
  }
  std::fflush(nullptr);
  std::_Exit(70);
}

}  // namespace

void Log(std::string_view root, std::string_view message) {
  const std::string where = takeRoot(root);
  if (where.empty()) return;
  const benchfile::Layout layout(where);
  (void)layout.MakePrivate();
  const std::string path = layout.Log();

  // Every process of the bench writes this file; the lock beside it keeps
  // one read-cut-write from overlapping another, so no entry is lost.
  auto lock = core::FileLock::AcquireFor(path + ".lock", kLockWait);
  auto old = core::ReadFile(path);
  writeInPlace(path, withEntry(old ? *old : std::string(), entry(message)));
}

std::string LogRoot() {
  std::lock_guard lock(rootMutex());
  return rootSlot();
}

int Recover(const context::Context& ctx, std::string_view place, const std::function<int()>& task) {
  try {
    return task();
  } catch (...) {
    panic(ctx.on_panic, place, std::current_exception());
  }
}

namespace detail {

void forgetLogRoot() {
  std::lock_guard lock(rootMutex());
  rootSlot().clear();
}

std::string launcherProfile() {
  const char* appData = std::getenv("LOCALAPPDATA");
  if (appData == nullptr) return "";
  const std::string fragment =
      core::Join(appData, "Microsoft", "Windows Terminal", "Fragments", "Trel-Vik", "perchwick.json");
  return core::Exists(fragment) ? "Perchwick" : "";
}

}  // namespace detail
}  // namespace trelvik::launcher
