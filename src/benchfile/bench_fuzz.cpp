// Feeds arbitrary bytes to the BENCH.md reader, which must give a
// configuration for any input and never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "benchfile/bench.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelvik::benchfile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = Parse(text);
  config->DevRoot = "/d";
  config->ResolveRepoPaths();
  (void)config->ModeOf();
  for (const auto& repo : config->Repos) (void)config->FindRepo(repo->Repo);
  (void)TableCells(text);
  return 0;
}
