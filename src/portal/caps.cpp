/*
 * Builds the bench's capability record and sends it to the portal with PUT /bench/capabilities.
 * BuildCaps gathers bench-wide facts, then adds repositories and blocked sessions from a view when
 * one is given. Caps::JSON turns the record into bytes with a fixed key order. SendCaps compares
 * the SHA-256 of those bytes with the last accepted one. An unchanged record is sent again only
 * after 600 s. The digest is kept in caps.sent, and that file's modification time stands for the
 * last send, so a restarted process waits out the rest of the 600 s.
 */
#include "portal/caps.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "benchfile/gitfacts.hpp"
#include "capacity/status.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/subprocess.hpp"
#include "core/text.hpp"
#include "fit/fit.hpp"
#include "portal/agent.hpp"
#include "portal/flush.hpp"
#include "portal/outbox.hpp"
#include "portal/tools.hpp"
#include "portal/work.hpp"
#include "version.hpp"

namespace trelvik::portal {
namespace {

// kCapsAgain is the resend period for an unchanged record. kCapsAbsent is the pause after the
// portal answers 404 or 405.
constexpr std::chrono::seconds kCapsAgain{600};
constexpr std::chrono::seconds kCapsAbsent{3600};
// The cuts count runes, not bytes; the Max values cap how many entries are listed.
constexpr size_t kRepoCut = 100;
constexpr size_t kMaxRepos = 200;
constexpr size_t kFitCut = 200;
constexpr size_t kMaxFit = 200;

core::json::Node Texts(const std::vector<std::string>& list) {
  core::json::Node out = core::json::Node::Array();
  for (const std::string& s : list) out.Push(s);
  return out;
}

core::json::Node Map(const std::map<std::string, std::string>& map) {
  core::json::Node out = core::json::Node::Object();
  // Entries are added in the std::map's sorted key order, so equal maps dump to equal bytes.
  for (const auto& [k, v] : map) out.Set(k, v);
  return out;
}

}  // namespace

// Optional parts are left out when they are empty. "repos" and "instruct" are always present, even
// as empty arrays, so a record without a view still carries both.
std::string Caps::JSON() const {
  core::json::Node out = core::json::Node::Object();
  out.Set("stage", Stage);
  if (!AvailableTools.empty()) out.Set("availableTools", Texts(AvailableTools));
  out.Set("protocol", Protocol);
  out.Set("work", Work);
  out.Set("paused", Paused);
  if (!Version.empty()) out.Set("version", Version);
  if (!Platform.empty()) out.Set("platform", Platform);
  if (Capacity) {
    core::json::Node slots = core::json::Node::Object();
    slots.Set("slots", Capacity->Slots);
    slots.Set("running", Capacity->Running);
    out.Set("capacity", std::move(slots));
  }
  if (!Tools.empty()) out.Set("tools", Map(Tools));
  out.Set("repos", Texts(Repos));
  out.Set("instruct", Texts(Instruct));
  if (!Fit.empty()) out.Set("fit", Map(Fit));
  return out.Dump();
}

std::string CapsSentFile(const std::string& coding_folder) { return core::Join(Dir(coding_folder), "caps.sent"); }

namespace detail {

// With a null view, only the bench-wide parts are filled: pause state, version, platform, tool
// states, tools found on PATH, instruct kinds and session slots.
Caps Loop::BuildCaps(const View* v) {
  Caps caps;
  caps.Paused = Paused(link.DevRoot);
  caps.Version = kVersion;
  caps.Platform = fit::Here().Platform;
  caps.Tools = {{"claude", ToolState("claude")}, {"codex", ToolState("codex")}};
  caps.Instruct = {"resume"};
  for (const char* tool : kGeneralTools) {
    if (core::LookPath(tool)) caps.AvailableTools.emplace_back(tool);
  }
  if (CodexQueueOK()) caps.Instruct.emplace_back("codex-queue");
  const capacity::Summary summary = capacity::Status(*machine, link.DevRoot);
  caps.Capacity = CapSlots{.Slots = summary.SessionLimit, .Running = static_cast<int>(summary.Active.size())};
  if (v == nullptr) return caps;

  // Repository names are cut to 100 runes before the duplicate check, so two names sharing their
  // first 100 runes are listed once. Rows with no name, or whose folder is not a clone, are
  // skipped.
  for (const auto& row : v->b->Repos) {
    if (row->Repo.empty()) continue;
    const std::string cut(core::FirstRunes(row->Repo, kRepoCut));
    if (std::find(caps.Repos.begin(), caps.Repos.end(), cut) != caps.Repos.end()) continue;
    if (!benchfile::IsClone(row->AbsPath)) continue;
    caps.Repos.push_back(cut);
  }
  // Sorting before the cut keeps the first 200 names in sorted order, whatever order the rows came
  // in.
  std::sort(caps.Repos.begin(), caps.Repos.end());
  if (caps.Repos.size() > kMaxRepos) caps.Repos.resize(kMaxRepos);

  for (const auto& [name, session] : v->bd.ByName) {
    if (caps.Fit.size() >= kMaxFit) break;
    // A session is listed only if it has no record, has a blocked reason and has a name that
    // passes SessionNameOK. The reason is cut to 200 runes, and the loop stops at 200 entries.
    if (session->Record || session->Fit.Blocked.empty() || !SessionNameOK(name)) continue;
    caps.Fit[name] = std::string(core::FirstRunes(session->Fit.Blocked, kFitCut));
  }
  return caps;
}

void Loop::SendCaps() {
  const core::Time now = clock_.Now();
  // capsNext is set only after a 404 or 405 answer, and until then it holds back every send.
  if (now < capsNext) return;
  const std::string body = BuildCaps(view()).JSON();
  const std::string sum = core::Sha256Hex(body);
  const std::string file = CapsSentFile(link.DevRoot);
  // On the first call in a process, the digest comes from caps.sent and its modification time
  // stands in for the send time. If the file is missing, capsAt keeps its initial value.
  if (capsSent.empty()) {
    struct stat st {};
    auto text = core::ReadFile(file);
    if (text && ::stat(file.c_str(), &st) == 0) {
      capsSent = std::string(core::TrimSpace(*text));
#ifdef __APPLE__
      const struct timespec mtime = st.st_mtimespec;
#else
      const struct timespec mtime = st.st_mtim;
#endif
      capsAt = core::Time(std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec));
    }
  }
  // The send is skipped only when the record is unchanged and the last send is under 600 s old. A
  // changed record goes out at once.
  if (sum == capsSent && now - capsAt < kCapsAgain) return;
  auto sent = link.DoRaw("PUT", "/bench/capabilities", body);
  if (!sent) {
    // A 404 or 405 holds sends back for an hour. Any other failure leaves the state as it was, so
    // the next call tries again.
    if (const APIError* api = AsAPI(sent.error()); api != nullptr && (api->Status == 404 || api->Status == 405)) {
      capsNext = now + kCapsAbsent;
    }
    return;
  }
  // The digest and time are recorded only after the portal accepts the record, and the file write
  // reuses the same digest.
  capsSent = sum;
  capsAt = clock_.Now();
  (void)core::MakeDirs(Dir(link.DevRoot), 0755);
  (void)core::ReplaceFile(file, sum + "\n");
}

}  // namespace detail
}  // namespace trelvik::portal
