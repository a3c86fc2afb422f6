// libFuzzer entry: what gh prints for the pull-request facts, fed anything:
// the GraphQL answer for a batch of two repositories, and the lines of the
// fallback list. None may crash; an answer that counts gives the facts of
// each repository asked, in the order asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "ghfacts/detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trelvik::ghfacts;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<RepoRef> refs = {{"widget", "acme/widget", "/c/widget"}, {"gadget", "acme/gadget", "/c/gadget"}};
  if (auto facts = detail::parseAnswer(text, refs)) {
    if (facts->size() != refs.size()) std::abort();
    for (size_t i = 0; i < refs.size(); ++i) {
      if ((*facts)[i].Slug != refs[i].Slug) std::abort();
    }
  }
  trelvik::nativecall::Result listed;
  listed.Stdout = text;
  for (std::string_view line : trelvik::core::Split(text, '\n')) {
    if (!line.empty()) listed.Lines.emplace_back(line);
  }
  const Facts one = detail::parseList(refs[0], listed);
  if (!one.Readable || one.Slug != refs[0].Slug) std::abort();
  return 0;
}
