#pragma once
// The models the two coding tools offer, and how what a person writes about
// model and effort (a brief's "Model:" and "Effort:" lines, a "with <model>"
// reply, a retry's model) becomes the exact model id and effort word a tool
// is started with. Nothing here stops a row: refusals, warnings and refused
// effort words are handed back for the caller to act on.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::models {

// One row of the catalogue.
struct Entry {
  std::string Tool;     // "claude" or "codex"
  std::string Slug;     // the model id exactly as the tool takes it
  std::string Display;  // the model's human name
  std::string Family;   // lower-case family word, or empty
  // The tool offers the model now. An older row is still found by its id or
  // name, never by its family word.
  bool Current = false;

  bool operator==(const Entry&) const = default;
};

// The only kind of word refused without stopping the row.
inline constexpr std::string_view kEffort = "effort";

// A word refused without stopping the row.
struct Soft {
  std::string Kind;   // always "effort"
  std::string Value;  // the word as written, trimmed of blanks

  bool operator==(const Soft&) const = default;
};

// What a row runs with.
struct Resolution {
  std::string Model;    // empty: the tool's own default
  std::string Effort;   // empty: the tool's own default
  std::string Refusal;  // not empty: the row must not start
  std::vector<std::string> Warnings;  // one per refused effort word
  std::vector<models::Soft> Soft;     // the refused effort words, in warning order

  bool operator==(const Resolution&) const = default;
};

// A tool's models and where the list came from.
struct Listing {
  std::vector<Entry> Entries;
  std::string Source;  // the cache file's path, or "the table in trelvik"
};

// A model word resolved for one tool: at most one of the two is set.
struct Named {
  std::string Model;
  std::string Refusal;

  bool operator==(const Named&) const = default;
};

// The bench's model-name table: lower-cased model id to the text shown
// (benchfile::Config::Models).
using ModelNames = std::map<std::string, std::string>;

// Codex's model cache: "models_cache.json" in $CODEX_HOME, else in ~/.codex.
std::string CodexCachePath();

// The models `tool` offers: for "codex" those of its model cache when that
// yields any, otherwise the built-in rows of the tool.
Listing Catalog(std::string_view tool);

// The sentence naming what `tool` knows; it ends every refusal of a word
// that no model matches.
std::string KnownText(std::string_view tool);

// Resolves one model word for `tool` ("claude" when empty or "either").
// Both results are empty for a blank word.
Named ResolveName(std::string_view word, std::string_view tool);

// The effort word a free text names, lower-cased ("Extra High" gives
// "xhigh", "high, because ..." gives "high"); not checked against a tool.
std::string EffortLevel(std::string_view text);

// Resolves a row: the brief's "Model:" and "Effort:" values as written, the
// tool it runs in, a model named for this start only (empty for none), and
// whether the brief's own model word counts for this run.
Resolution Resolve(std::string_view model, std::string_view effort, std::string_view tool,
                   std::string_view override_model, bool brief_model);

// The "ModelNote" text of a state record for the refused words.
std::string ModelNote(const std::vector<Soft>& soft);

// The short model text of a menu row or the detail page.
std::string Display(const Resolution& r, const ModelNames& names);

// The effort as messages show it, naming the tool's default when empty.
std::string EffortText(std::string_view effort, std::string_view tool);

// The model line of a start header.
std::string FormatModelEffort(std::string_view model, std::string_view effort);

// The command line that resumes a Claude Code conversation.
std::string ResumeCommand(std::string_view conversation, std::string_view model, std::string_view effort);

}  // namespace trelvik::models
