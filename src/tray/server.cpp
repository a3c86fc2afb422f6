#include "tray/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fd.hpp"
#include "tray/model.hpp"

namespace trelvik::tray {
namespace {

// The writer of one Serve: the last menu sent and whether serving stopped.
// Shared with the tasks that may outlive Serve (picked actions, the
// shutdown call), so it lives as long as the last of them.
struct Writer {
  std::shared_ptr<Served> c;
  int out;
  Logf logf;
  std::mutex mu;
  std::optional<MenuMessage> last;
  bool done = false;
  // Menus are numbered as they are built; one built before the menu last
  // written is older than what the app shows and is not written.
  std::atomic<std::uint64_t> built{0};
  std::uint64_t written = 0;

  // Writes one encoded value under the lock, so lines never interleave.
  void writeLocked(std::string_view data) {
    if (Status wrote = core::WriteAll(out, data); !wrote)
      logf("tray: the menu bar app could not be written to: " + wrote.error().message);
  }

  void write(std::string_view data) {
    std::lock_guard lock(mu);
    writeLocked(data);
  }

  // Sends the menu; unless forced, only when it differs from the last one.
  // The menu is recorded and written under one hold of the lock, so the
  // menu recorded as last sent is always the one the app received last.
  void send(bool force) {
    const std::uint64_t number = ++built;
    MenuMessage menu = c->Message();
    std::lock_guard lock(mu);
    if (done || number < written) return;
    written = number;  // what the app shows is now at least this new
    if (!force && last && *last == menu) return;
    last = menu;
    writeLocked(EncodeMenu(menu));
  }

  void stop() {
    std::lock_guard lock(mu);
    done = true;
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The one end reason of a Serve: "eof", "quit", "restart" or a shutdown text.
struct EndReason {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reason;

  void put(std::string r) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = std::move(r);
    }
    cv.notify_all();
  }
};

// The picks being carried out, each on a thread of its own. A pick that
// ended is joined, so that its thread has let go of everything (the
// libraries' per-thread state too) before the process may end; one still
// running when serving gave up on it is let go to run on unowned.
class Picks : public std::enable_shared_from_this<Picks> {
 public:
  // Carries out `pick` on a thread of its own.
  void Start(std::function<void()> pick) {
    std::lock_guard lock(mu_);
    joinEndedLocked();
    Pick& slot = running_.emplace_back();
    slot.thread = std::thread([self = shared_from_this(), &slot, pick = std::move(pick)] {
      pick();
      {
        std::lock_guard lock(self->mu_);
        slot.ended = true;
      }
      self->cv_.notify_all();
    });
  }

  // Whether every pick ended within `wait`; those that did are joined, the
  // others let go.
  bool WaitFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    const bool all = cv_.wait_for(lock, wait, [&] {
      return std::all_of(running_.begin(), running_.end(), [](const Pick& p) { return p.ended; });
    });
    joinEndedLocked();
    for (Pick& p : running_) {
      if (p.thread.joinable()) p.thread.detach();
    }
    return all;
  }

 private:
  struct Pick {
    std::thread thread;
    bool ended = false;
  };

  // Joins the picks that ended; a let-go one keeps its place, which its
  // thread still writes to.
  void joinEndedLocked() {
    std::erase_if(running_, [](Pick& p) {
      if (!p.ended || !p.thread.joinable()) return false;
      p.thread.join();
      return true;
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Pick> running_;  // a thread writes to its own entry, so entries never move
};

// Calls Shutdown with `presence` and waits for it at most `wait`.
void shutdownWithin(const std::shared_ptr<Served>& c, const std::string& presence, std::chrono::milliseconds wait,
                    const Logf& logf) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> told = done->get_future();
  std::thread call([c, presence, done] {
    c->Shutdown(presence);
    done->set_value();
  });
  // A call that ended in time is joined, so that its thread has let go of
  // everything before the process may end; a late one runs on unowned.
  if (told.wait_for(wait) == std::future_status::timeout) {
    logf("tray: the server was not told in time; the lease stops remote work");
    call.detach();
    return;
  }
  call.join();
}

}  // namespace

Error ErrReplaced() { return Error(kReplaced, std::string(kReplaced.name)); }
Error ErrAlreadyRunning() { return Error(kAlreadyRunning, std::string(kAlreadyRunning.name)); }

Status Serve(std::shared_ptr<Served> c, int in, int out, Logf logf, Timing timing) {
  auto w = std::make_shared<Writer>();
  w->c = c;
  w->out = out;
  w->logf = logf;
  EndReason end;
  // Shared with the pick threads, which may outlive a Serve whose picks
  // did not end in time.
  auto picks = std::make_shared<Picks>();
  // Asked when serving stops, so that a pick waiting on the person (the
  // browser sign-in, up to five minutes) ends with it.
  std::stop_source serving;

  // The first menu goes out before anything else can send one, so it is
  // written exactly once.
  w->send(true);

  // The reader waits on the input and on this pipe, which Serve closes
  // when it returns, so the reader never outlives it.
  auto [wake_read, wake_write] = TRY(core::Pipe());

  std::thread reader([&, w] {
    LineReader lines(in);
    std::string line;
    for (;;) {
      const LineReader::Got got = lines.Next(line, wake_read.get());
      if (got != LineReader::Got::kLine) {
        end.put("eof");
        return;
      }
      const std::optional<Inbound> msg = Decode(line);
      if (!msg) continue;
      if (!msg->Shutdown.empty()) {
        end.put(msg->Shutdown);
        return;
      }
      if (!msg->Act) continue;
      if (*msg->Act == kQuit) {
        end.put("quit");
        return;
      }
      picks->Start([w, id = *msg->Act, stop = serving.get_token()]() mutable {
        w->c->Act(id, stop);
        if (!w->stopped()) w->send(false);
        w.reset();  // the server's parts are let go before Serve may return
      });
    }
  });

  std::mutex refresh_mu;
  std::condition_variable refresh_cv;
  std::thread refresher([&, w] {
    for (;;) {
      w->c->Tick();
      w->send(false);
      std::unique_lock lock(refresh_mu);
      if (refresh_cv.wait_for(lock, timing.Refresh, [&] { return w->stopped(); })) return;
    }
  });

  std::string reason;
  {
    std::unique_lock lock(end.mu);
    auto next = std::chrono::steady_clock::now() + timing.Tick;
    for (;;) {
      if (end.cv.wait_until(lock, next, [&] { return end.reason.has_value(); })) break;
      next += timing.Tick;
      lock.unlock();
      if (c->Replaced()) {
        end.put("restart");
      } else {
        w->send(false);
      }
      lock.lock();
    }
    reason = *end.reason;
  }

  {
    std::lock_guard lock(refresh_mu);
    w->stop();
  }
  serving.request_stop();
  refresh_cv.notify_all();
  (void)core::WriteAll(wake_write.get(), "x");
  reader.join();

  // The dispatcher is told and the quit line written before the refresh
  // pass and the picks still running are waited for: the app gives a quit
  // 10 s and a log-out 4 s, and a pass's exchanges or a pick must not use up
  // that time.
  Status result;
  if (reason == "eof") {
    logf("tray: the menu bar app went away");
    shutdownWithin(c, "disconnected", timing.ShutdownWait, logf);
  } else if (reason == "quit") {
    shutdownWithin(c, "disconnected", timing.ShutdownWait, logf);
    w->write(kQuitLine);
  } else if (reason == "restart") {
    logf("tray: an update replaced trelvik; handing over to it");
    shutdownWithin(c, "disconnected", timing.ShutdownWait, logf);
    result = Fail(ErrReplaced());
  } else {
    shutdownWithin(c, "signed_out", timing.SignedOutWait, logf);
    w->write(kQuitLine);
  }
  // The refresher ends after its current pass; a pick still being carried
  // out would otherwise run on while the process ends around it.
  refresher.join();
  if (!picks->WaitFor(timing.ShutdownWait)) logf("tray: a pick was still running when the server stopped");
  return result;
}

void ServeUnset(const std::string& reason, const std::function<Status()>& open_launcher, int in, int out) {
  MenuMessage menu;
  menu.Tooltip = "Trelvik - not set up";
  menu.Items = {
      {.ID = kInfo, .Label = "Trelvik is not set up on this Mac", .Disabled = true},
      {.ID = kInfo, .Label = Clip(reason, 80), .Disabled = true},
      {.Separator = true},
      {.ID = kOpenLauncher, .Label = "Open launcher"},
      {.Separator = true},
      {.ID = kQuit, .Label = "Quit"},
  };
  (void)core::WriteAll(out, EncodeMenu(menu));
  LineReader lines(in);
  std::string line;
  while (lines.Next(line) == LineReader::Got::kLine) {
    const std::optional<Inbound> msg = Decode(line);
    if (!msg) continue;
    if (!msg->Shutdown.empty() || msg->Act == kQuit) break;
    if (msg->Act == kOpenLauncher && open_launcher) (void)open_launcher();
  }
  (void)core::WriteAll(out, kQuitLine);
}

}  // namespace trelvik::tray
