/*
 * Runs one tool subcommand. It sets colour from the raw words, parses them into a launcher::Env
 * record and logs the command under the bench's dev root, redacting it for `report`. Then, inside
 * a recovery guard named after the word, it calls the row's Tool. The ToolCall it passes carries
 * Words, Args and Text that depend on the subcommand word.
 */
#include "cli/tool.hpp"

#include <algorithm>

#include "cli/background.hpp"
#include "cli/flags.hpp"
#include "core/text.hpp"
#include "launcher/launcher.hpp"
#include "report/report.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {

int toolCommand(const context::Context& ctx, const launcher::Entry& row, std::span<const std::string> words) {
  // `any` scans the raw, unparsed words, so a spelling that sits as another switch's value still
  // counts.
  const auto any = [&](auto&& pred) { return std::any_of(words.begin(), words.end(), pred); };
  // Only these two spellings switch colour off here.
  ui::InitColor(any([](const std::string& w) { return core::EqualFold(w, "--no-color") || core::EqualFold(w, "-nocolor"); }));
  const flags f = parse(words);
  // Interactive is the opposite of the noninteractive switch.
  launcher::Env record = env(f, !f.flag("noninteractive"));
  record.DryRun = f.flag("dryrun") || f.flag("whatif");
  const std::string word(row.Word);
  std::string logged = word + " " + core::JoinWords(std::vector<std::string>(words.begin(), words.end()));
  // A report's text may hold a secret pasted in: the log gets it redacted,
  // as the report itself does.
  if (word == "report") logged = report::Redact(logged);
  launcher::Log(record.DevRoot, logged);
  return launcher::Recover(ctx, word, [&] {
    const launcher::Tool* tool = std::get_if<launcher::Tool>(&row.Run);
    // A row holding another kind of operation and a row holding an empty Tool both answer "not
    // available" with status 1.
    if (tool == nullptr || !*tool) {
      ui::Println(launcher::NotAvailableLine(word));
      return 1;
    }
    launcher::ToolCall call{.Context = ctx, .Record = record};
    const std::string positional = core::JoinWords(f.pos);
    // setup and uninstall receive the words exactly as typed, so they can read their own switches.
    if (word == "setup" || word == "uninstall") call.Words.assign(words.begin(), words.end());
    if (word == "update") {
      call.Record.Args = positional;
      // update also treats --what-if as a dry run, matched without regard to case on the raw
      // words.
      call.Record.DryRun = call.Record.DryRun || any([](const std::string& w) { return core::EqualFold(w, "--what-if"); });
    }
    if (word == "channel" || word == "report") call.Text = positional;
    return (*tool)(call);
  });
}

}  // namespace trelvik::cli::detail
