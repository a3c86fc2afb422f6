// The usage-limit watch of a visible Claude Code run.

#include "runner/limitwatch.hpp"

#include <algorithm>
#include <utility>

namespace trelvik::runner {

// The exchange hands a request over only once: it leaves an empty Reopen behind, so a second call
// gets Reopen false.
LimitWatch::Reopen LimitWatch::takeReopen() {
  std::lock_guard guard(mu_);
  return std::exchange(pending_, Reopen{});
}

// A later request replaces an untaken earlier one.
void LimitWatch::requestReopen(std::string model, limits::Event event) {
  std::lock_guard guard(mu_);
  pending_ = Reopen{true, std::move(model), std::move(event)};
}

void LimitWatch::setPending(core::Time at, limits::Event event, std::string model) {
  std::lock_guard guard(mu_);
  pendingAt_ = at;
  pendingEvent_ = std::move(event);
  pendingModel_ = std::move(model);
}

void LimitWatch::cancel() {
  std::lock_guard guard(mu_);
  pendingAt_ = core::Time{};
}

// While pendingAt_ is Time{}, nothing is due, whatever `now` is.
bool LimitWatch::due(core::Time now) const {
  std::lock_guard guard(mu_);
  return pendingAt_ != core::Time{} && now >= pendingAt_;
}

// A cancel between due() and this call leaves pendingAt_ at Time{}, so the reopen is not started.
std::optional<std::string> LimitWatch::startReopen() {
  std::lock_guard guard(mu_);
  if (pendingAt_ == core::Time{}) return std::nullopt;
  pending_ = Reopen{true, pendingModel_, pendingEvent_};
  pendingAt_ = core::Time{};
  ++reopens_;
  return pendingModel_;
}

// The linear search suits the handful of keys one run sees; keys are never removed.
bool LimitWatch::firstSight(const std::string& key) {
  std::lock_guard guard(mu_);
  if (std::ranges::find(handled_, key) != handled_.end()) return false;
  handled_.push_back(key);
  return true;
}

int LimitWatch::reopens() const {
  std::lock_guard guard(mu_);
  return reopens_;
}

// This raises the same count that startReopen raises and that limitwait.cpp compares with
// kMaxReopens.
void LimitWatch::countReopen() {
  std::lock_guard guard(mu_);
  ++reopens_;
}

int LimitWatch::retries() const {
  std::lock_guard guard(mu_);
  return retries_;
}

void LimitWatch::setRetries(int retries) {
  std::lock_guard guard(mu_);
  retries_ = retries;
}

}  // namespace trelvik::runner
