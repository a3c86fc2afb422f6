#include "portal/flush.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "benchfile/find.hpp"
#include "benchfile/gitfacts.hpp"
#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "ghfacts/ghfacts.hpp"
#include "nativecall/nativecall.hpp"
#include "projects/identity.hpp"

namespace trelvik::portal {
namespace {

constexpr std::chrono::seconds kTooOld{90 * 24 * 3600};
constexpr size_t kDocumentCut = 65536;

std::string Cut(std::string_view text, size_t runes) {
  return std::string(core::FirstRunes(text, runes));
}

std::string MarkerName(std::string_view key, std::string_view kind) {
  std::string out(key);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out + "." + std::string(kind);
}

std::string Comparable(const std::string& planning, const std::string& folder) {
  std::string f = folder;
  if (!f.starts_with('/')) f = core::Join(planning, f);
  return benchfile::ComparablePath(f);
}

// Removes the events of answered batches from the outbox on a thread of its
// own, so the sender goes on with the batch's documents and the next batches
// while the files go. The destructor waits until every event handed over is
// removed (Outbox::Remove), so whoever owns a Remover knows, once it is gone,
// that none of them is left to send. A removal that fails is passed over, as
// Outbox::Remove does.
class Remover {
 public:
  explicit Remover(Outbox& outbox) : outbox_(outbox) {
    try {
      worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: Hand removes the events itself.
    }
  }
  Remover(const Remover&) = delete;
  Remover& operator=(const Remover&) = delete;
  ~Remover() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }

  // Removes the events of `batch`, now or soon; before ~Remover returns.
  // The events must outlive the remover.
  void Hand(std::span<const Event> batch) {
    if (!worker_.joinable()) return RemoveAll(batch);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(batch);
    }
    wake_.notify_one();
  }

 private:
  void RemoveAll(std::span<const Event> batch) {
    for (const Event& e : batch) outbox_.Remove(e.ID);
  }

  // Takes the batches in the order handed over; once asked to stop, it
  // still removes everything queued before it ends.
  void Run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) return;  // asked to stop, nothing left
      const std::span<const Event> batch = queue_.front();
      queue_.pop_front();
      lock.unlock();
      RemoveAll(batch);
      lock.lock();
    }
  }

  Outbox& outbox_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::span<const Event>> queue_;
  std::jthread worker_;
};

}  // namespace

bool SessionNameOK(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

board::SessionPtr View::Session(std::string_view name) const {
  if (auto it = bd.ByName.find(std::string(name)); it != bd.ByName.end()) return it->second;
  for (const board::SessionPtr& s : bd.Sessions) {
    if (core::EqualFold(s->Name, name)) return s;
  }
  return nullptr;
}

std::string View::ProjectID(std::string_view name) const {
  if (auto it = ids.find(std::string(name)); it != ids.end() && !it->second.empty()) return it->second;
  return core::AsciiLower(name);
}

Result<View> Load(const Link& link, const context::Clock& clock) {
  View v;
  v.b = TRY(benchfile::Read(link.BenchPath) | Wrap("read " + link.BenchPath));
  if (v.b->DevRoot.empty()) v.b->DevRoot = link.DevRoot;
  if (v.b->Name.empty()) v.b->Name = link.Bench->Name;
  v.b->ResolveRepoPaths();
  projects::IdentityStart identity;
  if (!v.b->UserIdentity.empty()) identity = projects::IdentityCall(v.b->DevRoot, clock);
  auto ctx = std::make_shared<projects::Context>(TRY(projects::Initialize(*v.b, identity.Known, identity.Pending, clock)));
  v.ctx = ctx;
  v.bd = TRY(board::Load(v.b, v.ctx, "", true, clock));
  // Each row's state and label as the board works them out: a record that
  // says "running" whose runner is gone is a stopped row.
  v.bd.Rederive();
  for (const projects::Project& p : ctx->Projects) v.ids[p.Name] = core::AsciiLower(p.ID);
  return v;
}

std::string SentPath(const std::string& coding_folder, std::string_view key, std::string_view kind) {
  return core::Join(Dir(coding_folder), "sent", MarkerName(key, kind));
}

bool WasSent(const std::string& coding_folder, std::string_view key, std::string_view kind, std::string_view digest) {
  auto held = core::ReadFileLimited(SentPath(coding_folder, key, kind), 4096);
  return held && core::TrimSpace(*held) == digest;
}

void MarkSent(const std::string& coding_folder, std::string_view key, std::string_view kind, std::string_view digest) {
  if (!core::MakeDirs(core::Join(Dir(coding_folder), "sent"), 0755)) return;
  (void)core::ReplaceFile(SentPath(coding_folder, key, kind), std::string(digest) + "\n");
}

void ForgetSent(const std::string& coding_folder, std::string_view key, std::string_view kind) {
  (void)::unlink(SentPath(coding_folder, key, kind).c_str());
}

void Enrich(const Link& link, const View* view, Event& e) {
  if (view == nullptr) return;
  if (board::SessionPtr s = view->Session(e.Session)) {
    e.Project = view->ProjectID(s->Project);
    e.ProjectName = s->Project;
    e.Summary = s->Summary;
    return;
  }
  if (e.Path.empty()) return;
  const std::string folder = benchfile::ComparablePath(core::Dir(e.Path));
  const std::string& planning = view->b ? view->b->PlanningFolder : link.Bench->PlanningFolder;
  for (const benchfile::ProjectFolder& p : view->b ? view->b->Projects : link.Bench->Projects) {
    for (const std::string& f : p.Folders) {
      if (Comparable(planning, f) == folder) {
        e.Project = view->ProjectID(p.Name);
        e.ProjectName = p.Name;
        return;
      }
    }
  }
}

namespace detail {

std::string ResultOf(std::string_view raw) {
  const std::string text = core::CrLfToLf(raw);
  size_t at = text.starts_with("## Result") ? 0 : text.find("\n## Result");
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  return std::string(core::TrimSpace(std::string_view(text).substr(at))) + "\n";
}

}  // namespace detail

std::string ResultSection(const board::Session& s) {
  const std::string brief = "docs/briefs/" + s.Name + ".md";
  std::string text;
  if (s.RepoCfg && benchfile::IsClone(s.RepoCfg->AbsPath)) {
    const nativecall::Result got = nativecall::Git(s.RepoCfg->AbsPath, {"show", "origin/main:" + brief});
    if (got.Code == 0) text = got.Stdout;
  }
  if (text.empty() && s.RepoCfg) {
    std::string slug = s.RepoCfg->Slug;
    if (slug.empty()) slug = benchfile::SlugForPath(s.RepoCfg->AbsPath);
    if (!slug.empty()) text = ghfacts::DefaultBranchFile(slug, brief).value_or("");
  }
  return detail::ResultOf(text);
}

void Documents(const Link& link, const View* view, std::span<const Event> batch) {
  if (view == nullptr) return;
  std::set<std::string> done;
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    const Event& e = *it;
    if (!done.insert(e.Session).second) continue;
    const board::SessionPtr s = view->Session(e.Session);
    if (!s || !SessionNameOK(s->Name)) continue;
    auto docs = core::json::Node::Object();
    docs.Set("project", e.Project);
    std::string brief_sha, result_sha;
    if (!s->Raw.empty()) {
      const std::string sha = core::Sha256Hex(s->Raw);
      if (!WasSent(link.DevRoot, s->Name, "brief", sha)) {
        docs.Set("brief", Cut(s->Raw, kDocumentCut));
        brief_sha = sha;
      }
    }
    if (e.State == "finished") {
      const std::string result = ResultSection(*s);
      if (!result.empty()) {
        const std::string sha = core::Sha256Hex(result);
        if (!WasSent(link.DevRoot, s->Name, "result", sha)) {
          docs.Set("result", Cut(result, kDocumentCut));
          result_sha = sha;
        }
      }
    }
    if (brief_sha.empty() && result_sha.empty()) continue;
    if (!link.Do("PUT", "/bench/sessions/" + PathSegment(s->Name) + "/documents", docs)) continue;
    if (!brief_sha.empty()) MarkSent(link.DevRoot, s->Name, "brief", brief_sha);
    if (!result_sha.empty()) MarkSent(link.DevRoot, s->Name, "result", result_sha);
  }
}

LinkResult<void> Flush(const Link& link, const ViewSource& view_source) {
  Outbox outbox(link.DevRoot);
  const std::vector<std::string> ids = outbox.Waiting(true);
  const auto now = context::SystemClock().Now();
  // The events are read a batch at a time, so that the removal of one
  // answered batch runs beside the reading of the next. The vector never
  // grows past what is reserved: the remover holds spans of it.
  std::vector<Event> events;
  events.reserve(ids.size());
  size_t next = 0;
  // The next batch to send; the events sorted out on the way are removed.
  auto next_batch = [&]() -> std::span<Event> {
    const size_t from = events.size();
    while (events.size() - from < kBatch && next < ids.size()) {
      std::optional<Event> e = outbox.Read(ids[next++]);
      if (!e) continue;
      const auto at = benchfile::ParseStamp(e->At);
      if ((at && now - *at > kTooOld) || !SessionNameOK(e->Session)) {
        outbox.Remove(e->ID);
        continue;
      }
      events.push_back(std::move(*e));
    }
    return {events.data() + from, events.size() - from};
  };

  // Both come with the first event to send. Answered batches leave the
  // outbox beside the sending; the remover is joined on every way out of
  // here, so what the portal answered is gone when Flush returns.
  std::optional<const View*> view;
  std::optional<Remover> remover;
  std::string body;
  for (std::span<Event> batch = next_batch(); !batch.empty(); batch = next_batch()) {
    if (!view) {
      view = view_source ? view_source() : nullptr;
      remover.emplace(outbox);
    }
    for (Event& e : batch) Enrich(link, *view, e);
    body = "{\"events\":[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) body += ',';
      body += batch[i].JSON(false);
    }
    body += "]}";
    auto sent = link.DoRaw("POST", "/bench/events", body);
    if (!sent) {
      const APIError* api = AsAPI(sent.error());
      if (api == nullptr || api->Status != 400) return std::unexpected(sent.error());
      remover->Hand(batch);
      continue;
    }
    remover->Hand(batch);
    Documents(link, *view, batch);
  }
  return {};
}

}  // namespace trelvik::portal
