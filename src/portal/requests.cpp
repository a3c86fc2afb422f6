#include "portal/requests.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <csignal>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "portal/agent.hpp"
#include "portal/redact.hpp"
#include "proc/proc.hpp"
#include "state/ending.hpp"
#include "state/keys.hpp"

namespace trelvik::portal {
namespace {

constexpr size_t kReplyLines = 30;
constexpr size_t kReplyLineCut = 300;
constexpr size_t kReplyCut = 4000;

}  // namespace

std::string Answer::JSON() const {
  std::string out = "{\"ok\":";
  out += OK ? "true" : "false";
  if (!Message.empty()) {
    out += ",\"message\":";
    core::json::AppendQuoted(out, Message);
  }
  if (Report) {
    out += ",\"status\":";
    out += Report->JSON();
  }
  out += '}';
  return out;
}

namespace detail {

bool ReplyNameOK(std::string_view name) {
  static const re2::RE2 re(R"(^\d{4,6}_[A-Za-z0-9][A-Za-z0-9_.-]*$)");
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::string ReplyText(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : core::Split(output, '\n')) lines.emplace_back(line);
  // The whole output is redacted before each line is clipped and the text
  // cut to its last lines, so that neither cut leaves part of a secret that
  // the redaction no longer knows.
  std::string text;
  for (const std::string& line : LastLines(PlainRedactedLines(lines, kReplyLineCut), kReplyLines)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  text = std::string(core::TrimSpace(text));
  if (const size_t runes = core::RuneCount(text); runes > kReplyCut) {
    const size_t skip = core::FirstRunes(text, runes - kReplyCut).size();
    text = "…" + text.substr(skip);
  }
  return text;
}

std::string Duration(std::chrono::seconds d) {
  const long long total = d.count();
  const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

Answer Loop::CarryOut(const Request& r) {
  print_(fmt::format("portal: {} {}, asked by {}", r.Kind, r.Session, r.By));
  if (r.Kind == "stop") return Stop(r);
  if (r.Kind == "drop" || r.Kind == "retry" || r.Kind == "queue") {
    auto row = Brief(r.Session);
    if (!row) return {.OK = false, .Message = row.error()};
    const std::string& name = (*row)->Name;
    if (r.Kind == "drop") return ReplyWith("drop " + name, "");
    if ((*row)->Attended) return {.OK = false, .Message = name + " is attended: it is started at the bench, with you there"};
    return ReplyWith(r.Kind == "retry" ? "retry " + name : name, "");
  }
  if (r.Kind == "status") {
    auto record = RecordOf(r.Session);
    if (!record) return {.OK = false, .Message = record.error()};
    return {.OK = true, .Report = StatusOf(*record)};
  }
  return {.OK = false, .Message = "this trelvik does not know the request " + r.Kind + "; reply update on the bench"};
}

std::expected<board::SessionPtr, std::string> Loop::Brief(std::string_view name) {
  if (!ReplyNameOK(name)) return std::unexpected("not a session name: " + std::string(name));
  const View* v = view();
  if (v == nullptr) return std::unexpected(std::string("the bench could not read its sessions"));
  if (board::SessionPtr s = v->Session(name)) return s;
  return std::unexpected(std::string(name) + " is not in a sessions folder " + link.Bench->Name + " reads");
}

std::expected<state::Record, std::string> Loop::RecordOf(std::string_view name) {
  const View* v = view();
  if (v == nullptr) return std::unexpected(std::string("the bench could not read its sessions"));
  const board::SessionPtr s = v->Session(name);
  if (!s || !s->Record) return std::unexpected(std::string(name) + " has no state record on " + link.Bench->Name);
  state::Record record = *s->Record;
  if (record.Path.empty()) record.Path = s->StatePath;
  const std::string& bench = record.Get(state::key::kBench);
  if (core::EqualFold(bench, link.Bench->Name)) return record;
  return std::unexpected(fmt::format("{} is on {}, not on {}", name, bench, link.Bench->Name));
}

Answer Loop::ReplyWith(const std::string& reply, const std::string& instruction_file) {
  const std::string program = core::SelfForChildren();
  if (program.empty()) {
    return {.OK = false, .Message = "trelvik could not find itself: the running program's path cannot be worked out"};
  }
  core::RunOptions run;
  run.spawn.program = program;
  run.spawn.args = {"launch", "--bench-file", link.BenchPath, "--select", reply, "--no-color", "--no-pull"};
  if (!instruction_file.empty()) {
    run.spawn.args.push_back("--instruction-file");
    run.spawn.args.push_back(instruction_file);
  }
  run.spawn.env = effects::CleanToolEnv(core::CurrentEnviron());
  run.spawn.dir = link.DevRoot;
  run.spawn.out = core::StdStream::Pipe();
  run.spawn.err = core::StdStream::ToStdout();
  // The child alone is killed at the limit: runners it started live on.
  run.spawn.group = core::ProcessGroup::kInherit;
  run.timeout = kReplyLimit;
  auto done = core::Run(run);
  if (!done) return {.OK = false, .Message = "trelvik could not find itself: " + done.error().message};
  const std::string text = ReplyText(done->out);
  if (done->timed_out) return {.OK = false, .Message = "the reply did not finish in " + Duration(kReplyLimit) + "\n" + text};
  return {.OK = done->status.Success(), .Message = text};
}

Answer Loop::Stop(const Request& r) {
  auto found = RecordOf(r.Session);
  if (!found) return {.OK = false, .Message = found.error()};
  // What the cycle's view holds may be minutes old: the state and the
  // processes are judged, and the record rewritten, by the file as it is now.
  state::Record record = state::Read(found->Path).value_or(*found);
  const std::string& stored_name = record.Get(state::key::kSession);
  const std::string name = stored_name.empty() ? r.Session : stored_name;
  const std::string st = record.State();
  if (st != "running" && st != "stalled" && st != "queued" && st != "attended") {
    return {.OK = false, .Message = fmt::format("{} is {}, not running", name, st)};
  }
  std::vector<std::string> ended;
  const std::pair<const char*, std::pair<const char*, const char*>> processes[] = {
      {"its tool", {state::key::kToolPid, state::key::kToolStart}},
      {"its runner", {state::key::kRunnerPid, state::key::kRunnerStart}},
  };
  for (const auto& [label, keys] : processes) {
    const std::string& pid = record.Get(keys.first);
    const std::string& start = record.Get(keys.second);
    // Only the very process that was recorded is signalled: a record without
    // a start, or a pid now used by another process, signals nothing.
    if (!proc::Same(pid, start)) continue;
    const int n = std::atoi(pid.c_str());
    const std::vector<int> below = proc::Descendants(n);
    for (auto it = below.rbegin(); it != below.rend(); ++it) (void)proc::Kill(*it);
    if (proc::Kill(n)) ended.push_back(fmt::format("{} (pid {})", label, n));
  }
  // What the runner stored while it ended stays.
  if (!ended.empty()) record = state::Read(found->Path).value_or(std::move(record));
  const std::string by = r.By.empty() ? "the portal" : r.By;
  const std::string now = state::Stamp(clock_);
  record.Set(state::key::kState, "stopped");
  record.Set(state::key::kReason, "stopped from the portal by " + by);
  record.Set(state::key::kUpdated, now);
  record.Set(state::key::kEnded, now);
  record.Set(state::key::kWaiting, "");
  if (!state::Write(found->Path, record, on_record_)) return {.OK = false, .Message = "the record could not be written: " + found->Path};
  (void)effects::AwakeRelease(name);
  state::AppendStopped(link.DevRoot, name, record.Get(state::key::kTranscript), clock_);
  std::string message = "stopped " + name;
  message += ended.empty() ? ": its processes were already gone" : ": ended " + core::JoinWords(ended, " and ");
  message += "; reply retry " + name + " to carry it on";
  return {.OK = true, .Message = message};
}

}  // namespace detail
}  // namespace trelvik::portal
