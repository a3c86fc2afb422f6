#pragma once
// The `heavy`, `wait` and `capacity` subcommands, which give the coding
// sessions and the person a handle on the bench's capacity from a shell:
//
//   heavy    runs one command under the heavy-check lease and exits with its
//            status; 75 when the lease stayed taken for the whole wait (then
//            nothing ran and a notice is raised for the person).
//   wait     runs one command that only waits while the calling session's
//            slot is given back, and takes a slot again before it returns.
//   capacity prints the capacity board and the bench's notices.
//
// Each takes the words after its subcommand's name exactly as written and
// returns the process's exit status. `heavy` and `wait` write their own
// lines to standard error, "heavy    : " or "wait     : " first; `capacity`
// writes to standard output.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "capacity/machine.hpp"
#include "core/timefmt.hpp"

namespace trelvik::capacity {

// A notice for the person, as `heavy` raises it when its lease is refused.
// Its key is the notices' key of Session, Kind and Discriminator.
struct Notice {
  std::string Session;
  std::string Kind;           // "heavy-overdue"
  std::string Discriminator;  // the hour in UTC, "2006-01-02T15": one notice per hour
  std::string Blocker;        // the refusal text
  std::string Action;
};

// The link to the bench's notices, which live above this package. The
// command line hands it to `heavy` and `capacity`; while a function is
// empty no notice is raised and `capacity` shows none.
struct NoticeLink {
  // Records a notice for the coding folder at `now` (delivered through no
  // channel). Whether it was new is of no interest here.
  std::function<void(const std::string& coding_folder, core::Time now, const Notice& notice)>
      Raise;
  // The display lines of the coding folder's notices, newest first.
  std::function<std::vector<std::string>(const std::string& coding_folder)> Lines;
};

// `heavy` raises its refusal notice through `notices`; `capacity` lists the
// bench's notices through it.
int HeavyCommand(std::span<const std::string> args, const NoticeLink& notices);
int WaitCommand(std::span<const std::string> args);
int CapacityCommand(std::span<const std::string> args, const NoticeLink& notices);

namespace detail {

// Where the commands write, what clock they wait by, the machine they read
// and the notice link they were handed; tests replace them.
struct CommandIO {
  std::function<void(const std::string& line)> Err;  // standard error when empty
  std::function<void(const std::string& line)> Out;  // standard output when empty
  std::function<core::Time()> Now;                   // the system clock when empty
  std::function<void(std::chrono::nanoseconds)> Sleep;  // a real sleep when empty
  const capacity::Machine& Machine = RealMachine();   // the machine entries live on
  NoticeLink Notices;                                 // none when empty
};

int heavyCommand(std::span<const std::string> args, const CommandIO& io);
int waitCommand(std::span<const std::string> args, const CommandIO& io);
int capacityCommand(std::span<const std::string> args, const CommandIO& io);

// The options of `heavy` (allow_wait) or `wait`, and the command after them.
struct CommandArgs {
  std::vector<std::string> command;
  std::chrono::nanoseconds wait{std::chrono::minutes(60)};
  std::string bench_file;
  std::string asked;  // "--help" or "-h" where the command would start: a question, not a command
};
CommandArgs parseCommandArgs(std::span<const std::string> args, bool allow_wait);

// The BENCH.md path that `capacity` was given ("" for none).
std::string parseCapacityArgs(std::span<const std::string> args);

// The words joined with blanks, cut to `limit` bytes with "…" appended when
// longer.
std::string commandText(const std::vector<std::string>& words, size_t limit);

// The board's notice part: "Notices:" and the 10 newest, indented; nothing
// when there are none.
std::vector<std::string> noticeLines(const std::vector<std::string>& notices);

}  // namespace detail
}  // namespace trelvik::capacity
