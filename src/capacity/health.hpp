#pragma once
// The bench's machine health: a short record of recent samples of memory in
// use and free space in the coding folder, and the pressure state derived
// from them. While the bench is under pressure new session slots and
// heavy-check leases are not granted; nothing already running is stopped.
//
// The record is one file shared by every process of the bench,
// <coding folder>/.bench/capacity/health.json. Whichever process asks first
// after the newest sample has aged 55 s takes a new sample under the
// capacity lock, so the machine is sampled about once a minute however many
// processes ask.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"

namespace trelvik::capacity {

using core::Time;

class Machine;

// One sample of the machine. A zero At marks a sample never taken.
struct Sample {
  Time At{};                   // "at": when it was taken, UTC
  uint64_t MemTotal = 0;       // "mem_total": memory in bytes; 0 = not measured
  uint64_t MemAvail = 0;       // "mem_avail": free, inactive and speculative bytes
  int64_t DiskFree = 0;        // "disk_free": bytes free in the coding folder; 0 = not measured
  double CPUBusy = 0;          // "cpu_busy": percent busy; -1 = not sampled
  uint64_t CPUIdle = 0;        // "cpu_idle": tick counter (never filled by the sampler)
  uint64_t CPUTotal = 0;       // "cpu_total": tick counter (never filled by the sampler)
  std::chrono::nanoseconds Cost{0};  // "cost_ns": how long taking it took

  bool operator==(const Sample&) const = default;

  // Memory in use in percent; -1 when MemTotal is 0 (not measured).
  double MemPercent() const;
  // The sample as a short text: "memory 13% in use · 10.0 GB free in the
  // coding folder"; "not sampled yet" for a sample never taken; empty when
  // it holds no figure.
  std::string Words() const;
};

// The content of the health file.
struct Health {
  std::vector<Sample> Samples;  // "samples": the newest, oldest first, at most 6
  std::string Pressure;         // "pressure": "", "disk pressure" or "memory pressure"
  Time Since{};                 // "since": the At of the sample that last changed Pressure

  bool operator==(const Health&) const = default;

  // The newest sample; when there is none, a sample with every field zero
  // except CPUBusy, which is -1.
  Sample Last() const;
};

// The pressure words.
inline constexpr std::string_view kDiskPressure = "disk pressure";
inline constexpr std::string_view kMemoryPressure = "memory pressure";

// How old the newest sample may be before a caller takes a new one.
inline constexpr std::chrono::seconds kSampleAge{55};

// <coding folder>/.bench/capacity/health.json.
std::string HealthFile(const std::string& coding_folder);

// The stored record. A missing, unreadable or malformed file gives an empty
// record; a field of the wrong type is left empty. Takes no lock.
Health ReadHealth(const std::string& coding_folder);

// The record as of `now`: the stored one while its newest sample is younger
// than 55 s, otherwise a new sample of `machine` is taken under the capacity
// lock (at most 2 s of waiting) and stored. Never fails: lock and write
// errors only mean the stored or the unstored new record comes back.
Health Current(const Machine& machine, const std::string& coding_folder, Time now);

// The pressure word of Current(machine, coding_folder, now).
std::string Pressure(const Machine& machine, const std::string& coding_folder, Time now);

// The pressure word that follows from the samples and the current word:
// entering a state takes three close samples past the entry threshold,
// leaving it three past the exit threshold; disk pressure wins.
std::string Evaluate(const std::vector<Sample>& samples, const std::string& current);

namespace detail {

// The last three samples when each lies at most 300 s after the one before;
// otherwise none.
std::vector<Sample> recent(const std::vector<Sample>& samples);

// Appends a sample (keeping the newest 6) and re-evaluates the pressure;
// Since moves to the sample's At when the word changes.
void add(Health& health, const Sample& sample);

// Stores the record (the capacity folder is created when missing) through a
// temporary file and a rename.
trelvik::Status writeHealth(const std::string& coding_folder, const Health& health);

// The record as JSON (two-space indent, no trailing line feed) and back.
std::string encodeHealth(const Health& health);
Health decodeHealth(std::string_view text);

}  // namespace detail
}  // namespace trelvik::capacity
