#include "launcher/entries.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::launcher {
namespace {

std::string trimmed(std::string_view text) { return std::string(core::TrimSpace(text)); }

// The words of a Words match ("a|b|c").
bool oneOf(std::string_view words, std::string_view lower) {
  for (size_t at = 0;;) {
    const size_t bar = words.find('|', at);
    if (words.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at) == lower) return true;
    if (bar == std::string_view::npos) return false;
    at = bar + 1;
  }
}

// A question about a row ("what is 3 doing?"): the text without its
// question marks, when what is left is plain words.
std::optional<std::string> question(const std::string& reply) {
  static const RE2 plainWords(R"(^[\w\s,.\-]+$)");
  if (reply.find('?') == std::string::npos) return std::nullopt;
  std::string text;
  for (char c : reply)
    if (c != '?') text += c;
  text = trimmed(text);
  if (!RE2::PartialMatch(text, plainWords)) return std::nullopt;
  return text;
}

// The groups of `pattern` in `text`, or none when it does not match.
std::optional<std::vector<std::string>> groups(const RE2& pattern, const std::string& text) {
  const int n = pattern.NumberOfCapturingGroups();
  std::vector<std::string> got(static_cast<size_t>(n));
  std::vector<RE2::Arg> args;
  args.reserve(got.size());
  for (std::string& group : got) args.emplace_back(&group);
  std::vector<const RE2::Arg*> pointers;
  for (RE2::Arg& arg : args) pointers.push_back(&arg);
  if (!RE2::PartialMatchN(text, pattern, pointers.data(), n)) return std::nullopt;
  return got;
}

}  // namespace

// The reply patterns, compiled the first time a reply is matched (a
// subcommand never needs them).
struct Table::Compiled {
  std::once_flag once;
  std::vector<std::unique_ptr<RE2>> patterns;  // by row; null for rows without a pattern
};

bool Built(const Entry& row) {
  return std::visit([](const auto& handler) { return static_cast<bool>(handler); }, row.Run);
}

Table::Table(std::vector<Entry> rows) : rows_(std::move(rows)), compiled_(std::make_unique<Compiled>()) {}

Table::~Table() = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;

const Entry* Table::Find(std::string_view word, unsigned where) const {
  auto it = std::find_if(rows_.begin(), rows_.end(),
                         [&](const Entry& row) { return row.Word == word && (row.Where & where) != 0; });
  return it == rows_.end() ? nullptr : &*it;
}

std::vector<const Entry*> Table::In(unsigned where) const {
  std::vector<const Entry*> found;
  for (const Entry& row : rows_)
    if ((row.Where & where) != 0) found.push_back(&row);
  return found;
}

std::optional<Table::Found> Table::Match(const std::string& typed) const {
  std::call_once(compiled_->once, [&] {
    for (const Entry& row : rows_)
      compiled_->patterns.push_back(row.Reply.How == Match::kPattern ? std::make_unique<RE2>(row.Reply.Text) : nullptr);
  });
  Found found;
  found.Got.Text = typed;
  found.Got.Lower = core::Lower(found.Got.Text);
  const std::string& text = found.Got.Text;
  const std::string& lower = found.Got.Lower;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Entry& row = rows_[i];
    if ((row.Where & kReply) == 0) continue;
    const std::string_view word = row.Reply.Text;
    std::vector<std::string> got;
    switch (row.Reply.How) {
      case Match::kNone:
        continue;
      case Match::kWords:
        if (!oneOf(word, lower)) continue;
        break;
      case Match::kWordOrRest:
        if (lower != word && !lower.starts_with(std::string(word) + " ")) continue;
        // The word is ASCII, so its length in the reply is its own.
        got.push_back(word.size() >= text.size() ? std::string() : trimmed(std::string_view(text).substr(word.size())));
        break;
      case Match::kPrefix:
        if (!lower.starts_with(word)) continue;
        // The word, one separating character, then the rest as typed.
        got.push_back(lower.size() > word.size() + 1 ? lower.substr(word.size() + 1) : std::string());
        break;
      case Match::kPattern: {
        std::optional<std::vector<std::string>> matched = groups(*compiled_->patterns[i], text);
        if (!matched) continue;
        got = std::move(*matched);
        break;
      }
      case Match::kQuestion: {
        std::optional<std::string> asked = question(text);
        if (!asked) continue;
        got.push_back(std::move(*asked));
        break;
      }
      case Match::kAnything:
        break;
    }
    found.Row = &row;
    found.Got.Groups = std::move(got);
    return found;
  }
  return std::nullopt;
}

std::string NotAvailableLine(std::string_view word) {
  return std::string(word) + " is not available in this build of trelvik.";
}

int NotAvailable(std::string_view word, Where where) {
  // The launcher's refusals are in the "orange" role; a bare subcommand's
  // line is plain.
  const std::string line = NotAvailableLine(word);
  ui::Println(where == kCommandLine ? line : ui::Act(line));
  return 1;
}

}  // namespace trelvik::launcher
