// The reply dispatch and the small replies that live beside it.

#include "launcher/dispatch.hpp"

#include <re2/re2.h>

#include <string>

#include "benchfile/bench.hpp"
#include "benchfile/edit.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/agents.hpp"
#include "launcher/retry.hpp"
#include "launcher/select.hpp"
#include "menu/legend.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"

namespace trelvik::launcher::detail {
namespace {

// The reply patterns, compiled once. Patterns are matched against the reply
// as typed (trimmed), so the person's case survives in the groups.
struct Patterns {
  RE2 quit{R"(^(?i)(q|quit|none|no|n|exit)$)"};
  RE2 go{R"(^(?i)go\s*(?:,\s*(.+))?$)"};
  RE2 retry{R"(^(?i)retry\b\s*(.*)$)"};
  RE2 drop{R"(^(?i)drop(?:\s+(.*))?$)"};
  RE2 detail{R"(^(?i)detail\b\s*(.*)$)"};
  RE2 status{R"(^(?i)(status|watch)\b\s*(.*)$)"};
  RE2 mode{R"(^(?i)mode(?:\s+(\S+))?$)"};
  RE2 org{R"(^(?i)org(?:\s+(.*))?$)"};
  RE2 paste{R"(^(?i)paste(?:\s+(.*))?$)"};
  // What is left of a question once its question marks are gone.
  RE2 question{R"(^[\w\s,.\-]+$)"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The overview's address in the product's own repository, for a bench
// without a clone of it.
constexpr std::string_view kOverviewPublished =
    "The overview is published at /Shared/Dev/_Method/bench/OVERVIEW.md and at "
    "https://github.com/Kelmora/Trel-Vik/blob/main/docs/OVERVIEW.md";

std::string trimmed(std::string_view text) { return std::string(core::TrimSpace(text)); }

// The reply after its first `n` bytes (an ASCII reply word), trimmed.
std::string after(const std::string& reply, size_t n) {
  return n >= reply.size() ? std::string() : trimmed(std::string_view(reply).substr(n));
}

void showFullMenu(L& l) {
  ui::Paged([&] { showMenu(l, true); });
}

// A question about a row ("what is 3 doing?"): the text without its
// question marks, when what is left is plain words.
std::optional<std::string> question(const std::string& reply) {
  if (reply.find('?') == std::string::npos) return std::nullopt;
  std::string text;
  for (char c : reply)
    if (c != '?') text += c;
  text = trimmed(text);
  if (!RE2::PartialMatch(text, patterns().question)) return std::nullopt;
  return text;
}

// The default-bench reply: `rest` is what follows "bench".
int benchReply(L& l, const std::string& rest) {
  if (rest.empty()) {
    ui::Println("Reply bench this to make this your default, or bench <id> for another of your benches.");
    return 0;
  }
  if (l.Opt.DryRun || !Hooks.DefaultBench) {
    ui::Println("Default bench unchanged.");
    return 0;
  }
  return Hooks.DefaultBench(env(l), rest);
}

bool isToolWord(const std::string& lower) {
  for (std::string_view word : {"setup", "check", "update", "fix", "rollback"})
    if (lower == word) return true;
  return lower.starts_with("update ") || lower.starts_with("channel") || lower.starts_with("report");
}

// Tool replies that change the bench show the menu again with its banner.
bool changesBench(const std::string& lower) {
  return lower == "setup" || lower == "fix" || lower.starts_with("update");
}

}  // namespace

ReplyHandlers Handlers = {
    .Tidy = [](L&) { return notAvailable("tidy"); },
    .Health = [](L&) { return notAvailable("health"); },
    .Settings = [](L&, const std::string&) { return notAvailable("settings"); },
    .Restart = [](L&) { return notAvailable("restart"); },
    .Status = [](L&, bool watch, const std::string&) { return notAvailable(watch ? "watch" : "status"); },
    .Drop = [](L&, const std::string&) { return notAvailable("drop"); },
    .Paste = [](L&, const std::string&) { return notAvailable("paste"); },
    .Detail = [](L&, const std::string&) { return notAvailable("detail"); },
    .ProjectAction = [](L&) { return notAvailable("--project-action"); },
};

int notAvailable(std::string_view word) {
  ui::Println(ui::Act(std::string(word) + " is not available in this build."));
  return 1;
}

Answer reply(L& l, const std::string& text) {
  const Patterns& p = patterns();
  const std::string& r = text;
  const std::string lower = core::Lower(r);
  const bool quit = r.empty() || RE2::PartialMatch(r, p.quit);

  // Every reply that may act on rows sees the current board; help and
  // quitting never wait for GitHub.
  if (!quit && !lower.starts_with("help") && lower != "docs") {
    freshen(l);
    reload(l);
  }

  if (quit) {
    ui::Println("Nothing was started.");
    return {0, true};
  }
  if (lower == "tidy" || lower == "cleanup" || lower == "clean up") {
    const int status = Handlers.Tidy(l);
    again(l);
    return {status, false};
  }
  if (lower == "health") return {Handlers.Health(l), false};
  if (lower == "bench" || lower.starts_with("bench ")) return {benchReply(l, after(r, 5)), false};
  if (lower == "settings" || lower.starts_with("settings ")) return {Handlers.Settings(l, after(r, 8)), false};
  if (lower == "help" || lower == "help more" || lower == "docs") {
    ui::Paged([&] {
      if (lower == "docs") {
        docs(l);
      } else if (lower == "help more") {
        menu::HelpMore();
      } else {
        menu::Help();
      }
    });
    return {0, false};
  }
  if (lower == "menu" || lower == "launch" || lower == "refresh") {
    reload(l);
    ui::Println();
    showFullMenu(l);
    return {0, false};
  }
  if (isToolWord(lower)) {
    const int status = toolReply(l, lower);
    if (changesBench(lower)) {
      reload(l);
      l.shown = false;
      if (!l.Opt.HasSelect) {
        ui::Println();
        showFullMenu(l);
      }
    }
    return {status, false};
  }

  std::string word, rest;
  if (RE2::PartialMatch(r, p.mode, &word)) return {mode(l, word), false};
  if (RE2::PartialMatch(r, p.org)) {
    ui::Println("Organizations come from the portal, which trelvik does not use yet; this bench uses your own gh "
                "and git sign-ins.");
    return {0, false};
  }
  if (lower == "restart") return {Handlers.Restart(l), false};
  if (RE2::PartialMatch(r, p.status, &word, &rest))
    return {Handlers.Status(l, core::Lower(word) == "watch", trimmed(rest)), false};
  if (RE2::PartialMatch(r, p.drop, &rest)) {
    const int status = Handlers.Drop(l, trimmed(rest));
    if (!l.Opt.HasSelect && removedGone(l)) {
      ui::Println();
      showFullMenu(l);
    }
    return {status, false};
  }
  if (RE2::PartialMatch(r, p.paste, &rest)) return {Handlers.Paste(l, trimmed(rest)), false};
  if (RE2::PartialMatch(r, p.detail, &rest)) return {Handlers.Detail(l, trimmed(rest)), false};
  if (std::optional<std::string> asked = question(r)) return {Handlers.Detail(l, *asked), false};
  if (RE2::PartialMatch(r, p.retry, &rest)) return retry(l, trimmed(rest));
  if (RE2::PartialMatch(r, p.go, &rest)) return goReply(l, trimmed(rest));
  return selection(l, r);
}

void again(L& l) {
  reload(l);
  ui::Println();
  showFullMenu(l);
}

void stale(L& l, const pick::Problem& problem) {
  ui::Println(ui::Act(problem.Text));
  if (problem.Kind != "stale") return;
  l.prior.reset();
  reload(l);
  ui::Println();
  showFullMenu(l);
}

void docs(L& l) {
  const std::string path = core::Join(l.Bench->DevRoot, "Trel-Vik", "docs", "OVERVIEW.md");
  if (!core::Exists(path)) {
    ui::Println(kOverviewPublished);
    return;
  }
  ui::Println(path);
  if (ui::Interactive() && !l.Opt.HasSelect && effects::OpenFile(path)) ui::Println("Opened.");
}

int mode(L& l, const std::string& word) {
  const std::string wanted = core::Lower(core::TrimSpace(word));
  const std::string current = l.Bench->ModeOf();
  if (wanted.empty()) {
    ui::Println("This bench explains things in " + ui::Act(current) +
                " mode. Reply mode guided, mode standard or mode terse to change it.");
    return 0;
  }
  if (wanted != "guided" && wanted != "standard" && wanted != "terse") {
    ui::Println(ui::Act("mode is guided, standard or terse - reply mode guided, for example. Nothing was changed."));
    return 1;
  }
  if (wanted == current) {
    ui::Println("This bench is already in " + wanted + " mode.");
    return 0;
  }
  if (auto set = benchfile::SetKey(l.BenchPath, "Mode", wanted); !set) {
    ui::Println(ui::Act("BENCH.md was not changed: " + set.error().message));
    return 1;
  }
  l.Bench->Mode = wanted;
  ui::Println("This bench is in " + wanted + " mode now. It changes only how much the screen explains.");
  return 0;
}

bool removedGone(L& l) {
  const size_t before = l.Board ? l.Board->Sessions.size() : 0;
  reload(l);
  const size_t now = l.Board ? l.Board->Sessions.size() : 0;
  return now != before;
}

int tidyReply(L& l) { return Handlers.Tidy(l); }

int projectAction(L& l) { return Handlers.ProjectAction(l); }

}  // namespace trelvik::launcher::detail
