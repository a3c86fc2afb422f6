// Filing problem reports: the tracker file of signatures already filed,
// saved reports sent later, and the automatic and by-hand ways in.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "benchfile/find.hpp"
#include "benchfile/layout.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"
#include "report/report.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::report {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kTrackerHeading =
    "# Problem reports this bench has filed: signature, issue, last filed or commented. Written by trelvik.";

// What is left of a filing's deadline, cut to what a call asks for.
struct Budget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kSendWindow;
  milliseconds upTo(milliseconds limit) const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::min(left, limit);
  }
};

void recordReport(const Values& v, const std::string& folder, const std::string& sig, const std::string& url) {
  if (folder.empty()) return;
  auto entries = ReadReports(folder);
  entries[sig] = {url, v.clock.Now()};
  std::vector<std::pair<std::string, Filed>> ordered(entries.begin(), entries.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second.When < b.second.When; });
  std::string text = std::string(kTrackerHeading) + "\n";
  for (const auto& [s, f] : ordered) text += s + " " + f.URL + " " + benchfile::Stamp(f.When) + "\n";
  if (!core::MakeDirs(folder, 0755)) return;
  (void)core::ReplaceFile(core::Join(folder, "reports.md"), text, {.mode = 0644});
}

Outcome save(const std::string& folder, const std::string& title, const std::string& body, Error why, Outcome o) {
  o.Why = std::move(why);
  if (folder.empty()) return o;
  const std::string path = core::Join(folder, "report-" + o.Sig + ".md");
  if (core::MakeDirs(folder, 0755) && core::ReplaceFile(path, "# " + title + "\n\n" + body, {.mode = 0644})) o.Saved = path;
  return o;
}

Outcome send(const Values& v, const std::string& root, const std::string& sig, const std::string& title, const std::string& body,
             const Budget& budget) {
  Outcome o{.Sig = sig};
  const std::string folder = Folder(root);
  const auto entries = ReadReports(folder);
  const auto entry = entries.find(sig);
  Tracker& tracker = *v.issues;
  auto found = tracker.Search(sig, budget.upTo(4s));
  if (!found && (found.error().Is(kNotInstalled) || found.error().Is(kNotSignedIn)))
    return save(folder, title, body, found.error(), o);
  if (found && !found->empty()) {
    o.URL = *found;
    o.Repeat = true;
    const core::Time now = v.clock.Now();
    const bool recent = entry != entries.end() && entry->second.URL == *found && now - entry->second.When < 24h;
    if (!recent) {
      if (const milliseconds left = budget.upTo(1h); left > milliseconds::zero())
        o.Commented = tracker.Comment(*found, AgainBody(v, sig), left).has_value();
      recordReport(v, folder, sig, *found);
    }
    return o;
  }
  if (!found && entry != entries.end()) {
    o.URL = entry->second.URL;
    o.Repeat = true;
    return o;
  }
  const milliseconds left = budget.upTo(1h);
  if (left <= milliseconds::zero()) return save(folder, title, body, Error(kNoAnswer, std::string(kNoAnswer.name)), o);
  auto created = tracker.Create(title, body, left);
  if (!created) return save(folder, title, body, created.error(), o);
  o.URL = *created;
  o.New = true;
  recordReport(v, folder, sig, *created);
  return o;
}

bool stopsFlush(const Error& e) { return e.Is(kNotInstalled) || e.Is(kNotSignedIn) || e.Is(kNoAnswer); }

}  // namespace

Values Defaults(const context::Context& ctx) { return Values{.clock = ctx.clock, .issues = std::make_shared<GhIssues>()}; }

std::string Folder(const std::string& root) {
  if (!root.empty()) return benchfile::Layout(root).Private();
  const std::string pointer = benchfile::PointerFile();
  return pointer.empty() ? std::string() : core::Dir(pointer);
}

std::map<std::string, Filed> ReadReports(const std::string& folder) {
  std::map<std::string, Filed> entries;
  if (folder.empty()) return entries;
  auto text = core::ReadFile(core::Join(folder, "reports.md"));
  if (!text) return entries;
  const std::string lf = core::CrLfToLf(*text);
  for (std::string_view line : core::Split(lf, '\n')) {
    const auto f = core::Fields(line);
    if (f.size() != 3 || f[0].starts_with('#')) continue;
    entries[std::string(f[0])] = {std::string(f[1]), benchfile::ParseStamp(f[2]).value_or(core::Time{})};
  }
  return entries;
}

std::vector<std::string> SavedReports(const std::string& folder) {
  std::vector<std::string> paths;
  if (folder.empty()) return paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("report-") && name.ends_with(".md") && name.size() > 10) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Outcome File(const Values& v, const std::string& root, std::string_view place, const Error* error,
             std::string_view trace, bool byHand) {
  const Budget budget;
  std::string text = error != nullptr ? error->message : std::string();
  if (core::TrimSpace(text).empty()) text = "unknown error";
  const std::string sig = Signature(place, text);
  // The error is redacted whole before it is cut to its first line or set
  // into the body.
  const std::string redacted = Redact(text);
  const std::string title = Title(redacted, sig);
  const std::string body = Redact(BuildBody(root, place, redacted, trace, byHand, sig));
  launcher::Log(root, "problem report " + sig + ": " + FirstLine(redacted));
  return send(v, root, sig, title, body, budget);
}

std::vector<Outcome> FlushSaved(const Values& v, const std::string& root, const std::vector<std::string>& files) {
  const Budget budget;
  std::vector<Outcome> outcomes;
  for (const std::string& path : files) {
    std::string name = core::Base(path);
    const std::string sig = name.substr(7, name.size() - 10);
    auto read = core::ReadFile(path);
    if (!read) continue;
    const std::string text = core::CrLfToLf(*read);
    std::string title, body;
    if (const size_t nl = text.find('\n'); text.starts_with("# ") && nl != std::string::npos) {
      title = core::TrimSpace(std::string_view(text).substr(2, nl - 2));
      body = text.substr(nl + 1);
      const size_t first = body.find_first_not_of('\n');
      body.erase(0, first == std::string::npos ? body.size() : first);
    } else {
      title = "trelvik: saved problem report (" + sig + ")";
      body = text;
    }
    Outcome o = send(v, root, sig, title, body, budget);
    outcomes.push_back(o);
    if (!o.IsSaved()) {
      ::unlink(path.c_str());
    } else if (stopsFlush(*o.Why)) {
      break;
    }
  }
  return outcomes;
}

std::string Outcome::Line() const {
  if (!IsSaved()) {
    if (New) return "Reported: " + URL;
    if (Commented) return "Already reported: " + URL + " (noted that it happened again)";
    return "Already reported: " + URL;
  }
  if (Saved.empty()) return ui::Act("Could not send or save the problem report: " + Redact(Why->message) + ".");
  const std::string path = ShortenHome(Saved);
  if (Why->Is(kNotInstalled))
    return ui::Act("Saved the problem report to " + path +
                   ": GitHub CLI is not installed here — reply setup, then reply report to send it.");
  if (Why->Is(kNotSignedIn))
    return ui::Act("Saved the problem report to " + path +
                   ": GitHub CLI is not signed in — reply setup, then reply report to send it.");
  return ui::Act("Saved the problem report to " + path + ": GitHub did not take it (" + Why->message +
                 ") — reply report to send it.");
}

void Automatic(const Values& v, std::string_view place, const Error& error, std::string_view trace) {
  try {
    const std::string root = launcher::LogRoot();
    const Outcome o = File(v, root, place, &error, trace, false);
    std::fprintf(stderr, "%s\n", o.Line().c_str());
  } catch (...) {
    // The report of a failure never turns into a second one.
  }
}

int Manual(const Values& v, const launcher::Env& e, const std::string& given) {
  std::string text(core::TrimSpace(given));
  const std::string folder = Folder(e.DevRoot);
  const auto saved = SavedReports(folder);
  if (e.DryRun) {
    if (!saved.empty()) ui::Println("Would send " + std::to_string(saved.size()) + " saved problem report(s).");
    if (!text.empty()) ui::Println("Would report: " + Title(Redact(text), Signature("report", text)));
    return 0;
  }
  int status = 0;
  if (!saved.empty()) {
    for (const Outcome& o : FlushSaved(v, e.DevRoot, saved)) {
      ui::Println(o.Line());
      if (o.IsSaved()) status = 1;
    }
    if (text.empty()) return status;
  }
  if (text.empty()) {
    if (!(e.Interactive && !e.Relayed && e.Read)) {
      ui::Println(ui::Act("Reply report and one line on what went wrong, for example: report the menu froze after go"));
      return 1;
    }
    const auto answer = e.Read("What went wrong? One line, or Enter to cancel");
    if (!answer || core::TrimSpace(*answer).empty()) {
      ui::Println("Nothing was reported.");
      return 0;
    }
    text = core::TrimSpace(*answer);
  }
  const Error error(text);
  const Outcome o = File(v, e.DevRoot, "report", &error, "", true);
  ui::Println(o.Line());
  return o.IsSaved() ? 1 : status;
}

}  // namespace trelvik::report
