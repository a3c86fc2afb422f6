#include "capacity/health.hpp"

#include <fmt/format.h>

#include <cmath>

#include "capacity/folder.hpp"
#include "capacity/machine.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace trelvik::capacity {

namespace {

constexpr size_t kKeptSamples = 6;
constexpr size_t kRecentSamples = 3;
// The three recent samples must each follow the one before within this.
constexpr std::chrono::seconds kRecentGap{300};
constexpr std::chrono::milliseconds kSampleLockWait{2000};

constexpr int64_t kDiskLow = int64_t{2} << 30;   // below 2 GiB enters disk pressure
constexpr int64_t kDiskFine = int64_t{3} << 30;  // from 3 GiB on leaves it
constexpr double kMemHigh = 90;                  // from 90 % enters memory pressure
constexpr double kMemFine = 85;                  // below 85 % leaves it
constexpr double kGiB = 1073741824.0;

// Times are written as RFC 3339 in UTC with as many fraction digits as
// needed; the zero time as the first instant of year 1.
constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

constexpr std::string_view kSeparator = " \u00b7 ";

std::string timeText(Time t) {
  if (t == Time{}) return std::string(kZeroTimeText);
  return core::Format(t, kTimeLayout, core::Zone::Utc());
}

// A time outside the range a Time holds (such as the zero time of year 1)
// reads as the zero time, and so does anything but a text.
Time readTime(const std::optional<core::json::Value>& j) {
  if (!j) return Time{};
  auto text = j->Text();
  if (!text) return Time{};
  auto t = core::Parse(kTimeLayout, *text);
  return t ? *t : Time{};
}

// A member read leniently: a missing member or one of another type (or out
// of range) reads as 0.
uint64_t readUnsigned(const core::json::Value& j, std::string_view key) {
  const auto v = j.Find(key);
  return v ? v->Unsigned().value_or(0) : 0;
}

int64_t readSigned(const core::json::Value& j, std::string_view key) {
  const auto v = j.Find(key);
  return v ? v->Whole().value_or(0) : 0;
}

// A whole-valued double written as an integer ("-1", not "-1.0").
core::json::Node number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

core::json::Node encodeSample(const Sample& s) {
  core::json::Node j = core::json::Node::Object();
  j.Set("at", timeText(s.At));
  if (s.MemTotal != 0) j.Set("mem_total", s.MemTotal);
  if (s.MemAvail != 0) j.Set("mem_avail", s.MemAvail);
  if (s.DiskFree != 0) j.Set("disk_free", s.DiskFree);
  j.Set("cpu_busy", number(s.CPUBusy));
  if (s.CPUIdle != 0) j.Set("cpu_idle", s.CPUIdle);
  if (s.CPUTotal != 0) j.Set("cpu_total", s.CPUTotal);
  j.Set("cost_ns", static_cast<int64_t>(s.Cost.count()));
  return j;
}

Sample decodeSample(const core::json::Value& j) {
  Sample s;
  s.At = readTime(j.Find("at"));
  s.MemTotal = readUnsigned(j, "mem_total");
  s.MemAvail = readUnsigned(j, "mem_avail");
  s.DiskFree = readSigned(j, "disk_free");
  if (const auto busy = j.Find("cpu_busy")) {
    if (const auto v = busy->Number()) s.CPUBusy = *v;
  }
  s.CPUIdle = readUnsigned(j, "cpu_idle");
  s.CPUTotal = readUnsigned(j, "cpu_total");
  s.Cost = std::chrono::nanoseconds(readSigned(j, "cost_ns"));
  return s;
}

bool fresh(const Sample& newest, Time now) {
  return newest.At != Time{} && now - newest.At < kSampleAge;
}

}  // namespace

double Sample::MemPercent() const {
  if (MemTotal == 0) return -1;
  // A reading with more available than in total is counted as nothing in
  // use rather than wrapping round to an absurd figure.
  const uint64_t used = MemAvail >= MemTotal ? 0 : MemTotal - MemAvail;
  return static_cast<double>(used) * 100 / static_cast<double>(MemTotal);
}

std::string Sample::Words() const {
  if (At == Time{}) return "not sampled yet";
  std::string text;
  const auto part = [&](const std::string& p) {
    if (!text.empty()) text += kSeparator;
    text += p;
  };
  if (const double mem = MemPercent(); mem >= 0) part(fmt::format("memory {:.0f}% in use", mem));
  if (DiskFree > 0) {
    part(fmt::format("{:.1f} GB free in the coding folder", static_cast<double>(DiskFree) / kGiB));
  }
  if (CPUBusy >= 0) part(fmt::format("CPU {:.0f}% busy", CPUBusy));
  return text;
}

Sample Health::Last() const {
  if (Samples.empty()) {
    Sample none;
    none.CPUBusy = -1;
    return none;
  }
  return Samples.back();
}

std::string HealthFile(const std::string& coding_folder) {
  return core::Join(Dir(coding_folder), "health.json");
}

Health ReadHealth(const std::string& coding_folder) {
  auto text = core::ReadFile(HealthFile(coding_folder));
  if (!text) return {};
  return detail::decodeHealth(*text);
}

Health Current(const Machine& machine, const std::string& coding_folder, Time now) {
  Health health = ReadHealth(coding_folder);
  if (fresh(health.Last(), now)) return health;

  // Several processes may find the sample old at once: the lock and a second
  // look make only the first of them sample.
  (void)detail::withLockWait(coding_folder, kSampleLockWait, [&]() -> trelvik::Status {
    health = ReadHealth(coding_folder);
    if (fresh(health.Last(), now)) return {};
    Sample sample = machine.TakeSample(coding_folder);
    if (sample.At == Time{}) sample.At = now;
    detail::add(health, sample);
    // An unstored sample is still this caller's answer; the next caller
    // finds the old sample and samples again.
    return detail::writeHealth(coding_folder, health);
  });
  return health;
}

std::string Pressure(const Machine& machine, const std::string& coding_folder, Time now) {
  return Current(machine, coding_folder, now).Pressure;
}

std::string Evaluate(const std::vector<Sample>& samples, const std::string& current) {
  const std::vector<Sample> last = detail::recent(samples);
  const bool some = !last.empty();
  bool diskLow = some, diskFine = some, memHigh = some, memFine = some;
  for (const Sample& s : last) {
    if (s.DiskFree == 0) {
      diskLow = diskFine = false;
    } else {
      diskLow = diskLow && s.DiskFree < kDiskLow;
      diskFine = diskFine && s.DiskFree >= kDiskFine;
    }
    const double mem = s.MemPercent();
    if (mem < 0) {
      memHigh = memFine = false;
    } else {
      memHigh = memHigh && mem >= kMemHigh;
      memFine = memFine && mem < kMemFine;
    }
  }
  if (diskLow) return std::string(kDiskPressure);
  if (current == kDiskPressure && !diskFine) return std::string(kDiskPressure);
  if (memHigh) return std::string(kMemoryPressure);
  if (current == kMemoryPressure && !memFine) return std::string(kMemoryPressure);
  return "";
}

namespace detail {

std::vector<Sample> recent(const std::vector<Sample>& samples) {
  if (samples.size() < kRecentSamples) return {};
  std::vector<Sample> last(samples.end() - kRecentSamples, samples.end());
  for (size_t i = 1; i < last.size(); ++i) {
    if (last[i].At - last[i - 1].At > kRecentGap) return {};
  }
  return last;
}

void add(Health& health, const Sample& sample) {
  health.Samples.push_back(sample);
  if (health.Samples.size() > kKeptSamples) {
    health.Samples.erase(health.Samples.begin(),
                         health.Samples.end() - static_cast<std::ptrdiff_t>(kKeptSamples));
  }
  std::string word = Evaluate(health.Samples, health.Pressure);
  if (word != health.Pressure) health.Since = sample.At;
  health.Pressure = std::move(word);
}

std::string encodeHealth(const Health& health) {
  core::json::Node samples = core::json::Node::Array();
  for (const Sample& s : health.Samples) samples.Push(encodeSample(s));
  core::json::Node j = core::json::Node::Object();
  j.Set("samples", std::move(samples));
  if (!health.Pressure.empty()) j.Set("pressure", health.Pressure);
  j.Set("since", timeText(health.Since));
  return j.Dump(2);
}

// Whatever has the expected type is taken; the rest reads as empty.
Health decodeHealth(std::string_view text) {
  const auto doc = core::json::Document::Parse(text);
  if (!doc || !doc->Root().IsObject()) return {};
  const core::json::Value j = doc->Root();
  Health health;
  if (const auto samples = j.Find("samples")) {
    for (const core::json::Value& s : samples->Items()) {
      if (s.IsObject()) health.Samples.push_back(decodeSample(s));
    }
  }
  if (const auto pressure = j.Find("pressure")) health.Pressure = pressure->Text().value_or("");
  health.Since = readTime(j.Find("since"));
  return health;
}

trelvik::Status writeHealth(const std::string& coding_folder, const Health& health) {
  TRY(core::MakeDirs(Dir(coding_folder), 0755));
  return core::ReplaceFile(HealthFile(coding_folder), encodeHealth(health));
}

}  // namespace detail
}  // namespace trelvik::capacity
