#pragma once
// Problem reports: when something unexpected fails, a report goes to the
// product's GitHub issues (once per signature; a repeat becomes a short
// comment at most once a day), redacted first, bounded by an 8-second
// deadline, and saved on the bench to be sent later when GitHub cannot take
// it. The `report` reply and subcommand file one by hand.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::launcher {
struct Env;
}

namespace trelvik::report {

// ---- Redaction and signatures ----------------------------------------------------

// Secrets become "[redacted]" (the credentials portal::Redact knows and
// more), the home folder "~".
std::string Redact(std::string_view text);
// The error text with what changes between occurrences folded away.
std::string Normalise(std::string_view text);
// Eight hex characters that stay the same when the same failure recurs.
std::string Signature(std::string_view place, std::string_view error);
// The text with the home folder written as "~".
std::string ShortenHome(std::string_view text);

// ---- The issue tracker ---------------------------------------------------------------

inline constexpr ErrorKind kNotInstalled{"gh is not installed"};
inline constexpr ErrorKind kNotSignedIn{"gh is not signed in"};
inline constexpr ErrorKind kNoAnswer{"GitHub did not answer in time"};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual Status Comment(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) = 0;
  virtual Result<std::string> Create(const std::string& title, const std::string& body,
                                     std::chrono::milliseconds timeout) = 0;
  // The URL of an open issue whose title carries "(" sig ")"; empty when none.
  virtual Result<std::string> Search(const std::string& sig, std::chrono::milliseconds timeout) = 0;
};

// The tracker through `gh issue` on the product's repository.
class GhIssues : public Tracker {
 public:
  Status Comment(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) override;
  Result<std::string> Create(const std::string& title, const std::string& body,
                             std::chrono::milliseconds timeout) override;
  Result<std::string> Search(const std::string& sig, std::chrono::milliseconds timeout) override;
};

// A failed `gh` run as one error; none for a success.
Status Classify(int code, std::string_view err, bool timedOut);

// ---- Texts ---------------------------------------------------------------------------

std::string Title(std::string_view redactedError, std::string_view sig);
std::string FirstLine(std::string_view text);
std::string BuildBody(const std::string& root, std::string_view place, std::string_view error,
                      std::string_view trace, bool byHand, std::string_view sig);
// The last `lines` lines of the bench's log, the whole log redacted first;
// "" when there is none.
std::string LogTail(const std::string& root, size_t lines);
struct Values;
// The comment on a repeat, stamped with the values' clock.
std::string AgainBody(const Values& v, std::string_view sig);

// ---- Filing --------------------------------------------------------------------------

struct Outcome {
  std::string Sig;
  std::string URL;
  bool New = false;
  bool Repeat = false;
  bool Commented = false;
  std::string Saved;
  std::optional<Error> Why;

  bool IsSaved() const { return Why.has_value(); }
  // The line for the person. A saved report is named by its whole path
  // (the home folder as "~"), so that it is found from any folder.
  std::string Line() const;
};

struct Filed {
  std::string URL;
  core::Time When{};
};

// The package values, handed to every filing: the clock of the repeat test
// and the stamps, and the tracker in use.
struct Values {
  const context::Clock& clock = context::SystemClock();
  std::shared_ptr<Tracker> issues;
};
// The values of a command: the clock of `ctx` and GitHub's issues through gh.
Values Defaults(const context::Context& ctx);

inline constexpr std::chrono::seconds kSendWindow{8};

std::string Folder(const std::string& root);
std::map<std::string, Filed> ReadReports(const std::string& folder);
std::vector<std::string> SavedReports(const std::string& folder);
Outcome File(const Values& v, const std::string& root, std::string_view place, const Error* error,
             std::string_view trace, bool byHand);
std::vector<Outcome> FlushSaved(const Values& v, const std::string& root, const std::vector<std::string>& files);

// The automatic report of an unexpected error (the panic guard's callback).
void Automatic(const Values& v, std::string_view place, const Error& error, std::string_view trace);
// The `report` reply and subcommand; returns the exit status.
int Manual(const Values& v, const launcher::Env& e, const std::string& text);

}  // namespace trelvik::report
