/*
 * Builds the argument lists for the two coding tools and the text shown to a person, as pure
 * functions that return fresh vectors or strings and share no state. HeadlessArgs and AttendedArgs
 * branch on the tool word: the Claude branch gets permission and name switches, and every other
 * word takes the Codex branch built on CodexAccessArgs. CodexResumeCommand prints exactly the
 * words of CodexWatchedArgs, so what is pasted and what is run cannot differ. CodexWatchedPrompt
 * swaps a trailing access suffix for the bench-access paragraph. In every list the model switch
 * comes before the effort switch.
 */
#include "plan/words.hpp"

#include "core/text.hpp"
#include "plan/plan.hpp"
#include "tool/tool.hpp"

namespace trelvik::plan {
namespace {

// Passed through --append-system-prompt in WatchedArgs; the test's kUnattended repeats this text
// byte for byte, so both must change together.
constexpr std::string_view kUnattendedNote =
    "This session is unattended: nobody is watching it live or will answer a question. Do not stop to "
    "ask for confirmation. Make the call, record it as the method says, and carry on to the end state "
    "the brief names.";

// Starts with a blank line so that, after CodexWatchedPrompt trims trailing white space, it always
// stands as its own paragraph.
constexpr std::string_view kCodexBenchAccess =
    "\n\nCodex bench access:\n"
    "This is an unattended launch in a visible terminal. The owner authorized full access for it: "
    "commands run without a sandbox and never wait for approval. That authority covers this brief only; "
    "it is not a global setting and does not override centrally enforced restrictions. Do not change "
    "Codex preferences or account settings, copy credentials, sign in on anyone's behalf or bypass hook "
    "trust. Nobody is watching live and nobody will answer a question: do not stop to ask for "
    "confirmation; make the call, record it as the method says, and carry on to the end state the brief "
    "names. A person may type follow-up instructions into this terminal; treat those as the operator's. "
    "Keep GitHub checks separate from unrelated commands and never print credential files or tokens. "
    "Preserve any previous failed Result as history and append the new outcome.";

// Appends each view as a new string, in the order given.
void add(Words& words, std::initializer_list<std::string_view> more) {
  for (std::string_view w : more) words.emplace_back(w);
}

// "--model" and the model, when one is set.
void addModel(Words& words, std::string_view model) {
  if (!model.empty()) add(words, {"--model", model});
}

// Claude Code's effort switch, when one is set.
void addClaudeEffort(Words& words, std::string_view effort) {
  if (!effort.empty()) add(words, {"--effort", effort});
}

// Codex's effort setting, when one is set.
void addCodexEffort(Words& words, std::string_view effort) {
  // Effort goes in as a config override: effort "high" adds "-c" and
  // "model_reasoning_effort=high".
  if (effort.empty()) return;
  words.emplace_back("-c");
  words.push_back("model_reasoning_effort=" + std::string(effort));
}


}  // namespace

// Shared by the headless and attended Codex lists; the test's kCodexAccess pins the same three
// words.
Words CodexAccessArgs() { return {"--approve-for-me", "-c", "sandbox_workspace_write.network_access=true"}; }

Words HeadlessArgs(std::string_view tool, std::string_view session, std::string_view model,
                   std::string_view effort) {
  Words words;
  // Exact match only: "Claude" or an empty word falls through to the Codex words below.
  if (tool::IsClaude(tool)) {
    add(words, {"-p", "--permission-mode", "bypassPermissions", "--name", session});
    addModel(words, model);
    addClaudeEffort(words, effort);
    return words;
  }
  // The "exec" subcommand leads; for model "m" the list is exec, the three access words, --model,
  // m.
  words.emplace_back("exec");
  for (auto& w : CodexAccessArgs()) words.push_back(std::move(w));
  addModel(words, model);
  addCodexEffort(words, effort);
  return words;
}

Words AttendedArgs(std::string_view tool, std::string_view session, std::string_view model,
                   std::string_view effort) {
  Words words;
  if (tool::IsClaude(tool)) {
    add(words, {"--permission-mode", "bypassPermissions", "--name", session});
    addModel(words, model);
    addClaudeEffort(words, effort);
    return words;
  }
  // The attended Codex list has no subcommand and starts straight with the access words.
  words = CodexAccessArgs();
  addModel(words, model);
  addCodexEffort(words, effort);
  return words;
}

Words CodexWatchedArgs(std::string_view id, std::string_view model, std::string_view effort,
                       std::string_view folder) {
  Words words;
  // "resume" comes first only when there is an id, and the id itself is appended last.
  if (!id.empty()) words.emplace_back("resume");
  add(words, {"--no-daemon", "--sandbox", "danger-full-access", "--ask-for-approval", "never", "-c",
              "check_for_update_on_startup=false"});
  if (!folder.empty()) add(words, {"-C", folder});
  addModel(words, model);
  addCodexEffort(words, effort);
  if (!id.empty()) words.emplace_back(id);
  return words;
}

Words WatchedArgs(std::string_view id, std::string_view session, std::string_view model,
                  std::string_view effort, std::string_view settings, std::string_view opening) {
  Words words;
  // The resume pair leads, ahead of the fixed permission words.
  if (!id.empty()) add(words, {"--resume", id});
  add(words, {"--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion",
              "EnterPlanMode", "--settings", settings, "--append-system-prompt", kUnattendedNote});
  // A resumed conversation keeps the name it was given at its start.
  if (id.empty()) add(words, {"--name", session});
  addModel(words, model);
  addClaudeEffort(words, effort);
  // The opening message is the final positional word, after every switch.
  if (!opening.empty()) words.emplace_back(opening);
  return words;
}

std::string CodexResumeCommand(std::string_view id, std::string_view model, std::string_view effort,
                               std::string_view folder) {
  // "default" counts as no choice, so the switch is dropped just as it is for an empty value.
  if (model == "default") model = {};
  if (effort == "default") effort = {};
  // The placeholder still goes through PasteWord and is quoted; the test expects '<session id>'.
  if (id.empty()) id = "<session id>";
  std::string line(tool::Word(tool::Tool::kCodex));
  for (const auto& word : CodexWatchedArgs(id, model, effort, folder)) {
    line += ' ';
    // Single quotes, never double: inside double quotes a shell still
    // expands "$", backticks and backslashes.
    line += core::PasteWord(word);
  }
  return line;
}

std::string CodexWatchedPrompt(std::string_view text) {
  // Line ends are normalised first, so a suffix written with CRLF line ends still matches below.
  std::string prompt = core::CrLfToLf(text);
  // Removed only when it is the very end of the text; a suffix followed by more text stays.
  if (prompt.ends_with(kCodexAccessSuffix)) prompt.resize(prompt.size() - kCodexAccessSuffix.size());
  // Trimming means the "\n\n" in the access paragraph always gives exactly one blank line: "a\r\nb
  // \t\n\n" becomes "a\nb" plus the paragraph.
  prompt.resize(core::TrimRight(prompt, " \t\r\n").size());
  prompt += kCodexBenchAccess;
  return prompt;
}

}  // namespace trelvik::plan
