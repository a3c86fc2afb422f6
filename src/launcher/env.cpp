// The launcher's side of the start-up hooks: the environment every hook
// receives, the extra banner lines, the step after a menu, the tool replies
// and the reboot-pending line.

#include "launcher/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"
#include "launcher/select.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {
namespace detail {
namespace {

// A boolean or whole-number fact of the fixture, matched as JSON decoding
// does: the key ignoring case, a value of another type (or a number past
// int) left out.
void readFact(const core::json::Value& object, std::string_view key, bool& fact) {
  for (const auto& [name, value] : object.Members())
    if (core::EqualFold(name, key)) fact = value.Bool().value_or(fact);
}
void readFact(const core::json::Value& object, std::string_view key, std::optional<int>& fact) {
  for (const auto& [name, value] : object.Members()) {
    if (!core::EqualFold(name, key)) continue;
    const auto whole = value.Whole();
    if (whole && *whole >= std::numeric_limits<int>::min() && *whole <= std::numeric_limits<int>::max())
      fact = static_cast<int>(*whole);
  }
}

}  // namespace

void withWork(Env& e, const projects::Context& view, const std::vector<board::SessionPtr>& sessions) {
  for (const board::SessionPtr& s : sessions) e.Briefs.push_back({s->Name, s->Tool});
  for (const projects::Project& p : view.Projects) {
    e.Projects.push_back(p.Name);
    if (!p.RequiredTools.empty()) e.Declared.push_back({p.Name, p.RequiredTools});
  }
  e.Known = true;
}

Env env(L& l) {
  Env e;
  e.BenchPath = l.BenchPath;
  e.Bench = l.Bench;
  e.DevRoot = l.Bench ? l.Bench->DevRoot : std::string();
  e.Interactive = ui::Interactive() && !l.Opt.HasSelect;
  e.DryRun = l.Opt.DryRun;
  e.Relayed = l.Opt.HasSelect;
  e.Read = [&l](std::string_view prompt) { return readLine(l, prompt); };
  // The lists need both a projects view and a board.
  if (l.Ctx && l.Board) {
    withWork(e, *l.Ctx, l.Board->Rows);
    e.DefaultTool = l.Opt.Tool;
  }
  return e;
}

std::vector<std::string> bannerLines(L& l) {
  std::vector<std::string> lines;
  if (l.Hooks.Banner) lines = l.Hooks.Banner(env(l));
  for (std::string& line : stoppedBanner(l)) lines.push_back(std::move(line));
  if (std::string reboot = RebootLine(l.Context.clock.Now()); !reboot.empty()) lines.push_back(std::move(reboot));
  return lines;
}

void afterMenu(L& l) {
  if (l.Opt.NoPull || !l.Hooks.AfterMenu) return;
  l.Hooks.AfterMenu(env(l));
}

int toolReply(L& l, const std::string& word) {
  Env e = env(l);
  const std::optional<Table::Found> found = l.Entries->Match(word);
  const Tool* tool = found ? std::get_if<Tool>(&found->Row->Run) : nullptr;
  if (tool == nullptr) return 1;
  if (!*tool) return NotAvailable(found->Row->Word, kReply);
  // update: its further words; channel and report: the word, one separating
  // character, then the rest as typed.
  ToolCall call{.Context = l.Context, .Record = std::move(e), .Text = found->Got.Group(0)};
  if (found->Row->Word == "update") call.Record.Args = call.Text;
  return (*tool)(call);
}

RebootFacts readRebootFacts() {
  RebootFacts facts;
  const std::optional<std::string> path = effects::RegistryFile();
  if (!path) return facts;
  auto text = core::ReadFile(*path);
  if (!text) return facts;
  const auto doc = core::json::Document::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return facts;
  const core::json::Value object = doc->Root();
  readFact(object, "WuReboot", facts.WuReboot);
  readFact(object, "CbsReboot", facts.CbsReboot);
  readFact(object, "FileRenames", facts.FileRenames);
  readFact(object, "ActiveStart", facts.ActiveStart);
  readFact(object, "ActiveEnd", facts.ActiveEnd);
  return facts;
}

}  // namespace detail

std::string RebootLine(core::Time now) {
  const detail::RebootFacts facts = detail::readRebootFacts();
  std::vector<std::string> reasons;
  if (facts.WuReboot) reasons.emplace_back("Windows Update");
  if (facts.CbsReboot) reasons.emplace_back("servicing");
  // Pending renames alone happen all the time and say nothing.
  if (facts.FileRenames && !reasons.empty()) reasons.emplace_back("file renames");
  if (!reasons.empty())
    return "reboot pending (" + core::JoinWords(reasons, ", ") +
           ") — reply restart to do it now, or go to continue";

  if (!facts.ActiveStart || !facts.ActiveEnd) return "";
  const core::Zone local = core::Zone::Local();
  const core::Civil today = core::ToCivil(now, local);
  const auto at = [&](int dayAfter, int hour) {
    return core::FromCivil({.year = today.year, .month = today.month, .day = today.day + dayAfter, .hour = hour},
                           local);
  };
  const core::Time limit = at(1, 6);
  for (int dayAfter : {0, 1}) {
    const core::Time end = at(dayAfter, *facts.ActiveEnd);
    if (end > now && end < limit) {
      char hour[16];
      std::snprintf(hour, sizeof hour, "%02d", *facts.ActiveEnd);
      return std::string("active hours end at ") + hour +
             ":00 tonight, so Windows may restart — reply restart to do it now, or go to continue";
    }
  }
  return "";
}

}  // namespace trelvik::launcher
