/*
 * Table test of LinkPageURL covering key order, replaced and repeated values, undecodable pairs, a
 * missing query, and both cases where the address comes back unchanged.
 */
#include "tray/link.hpp"

#include <gtest/gtest.h>

namespace trelvik::tray {
namespace {

TEST(LinkPageURLTest, Cases) {
  struct Case {
    std::string what, page, id, ref, want;
  };
  // The expected outputs show a blank encoded as '+', '&' and '/' percent-encoded, and an empty
  // enrollment_ref still written as a key.
  const std::vector<Case> cases = {
      {"keys in byte order, blanks as plus", "https://quenlo.example/link?z=1", "b 1", "r",
       "https://quenlo.example/link?bench_id=b+1&enrollment_ref=r&z=1"},
      {"values replaced, repeats kept, the fragment stays", "https://q.example/p?bench_id=old&a=2&a=1#top", "b", "",
       "https://q.example/p?a=2&a=1&bench_id=b&enrollment_ref=#top"},
      {"a pair that does not decode is dropped", "https://q.example/?bad=%zz&ok=%41", "b", "r",
       "https://q.example/?bench_id=b&enrollment_ref=r&ok=A"},
      {"no query yet", "https://q.example", "b&c", "r/s", "https://q.example?bench_id=b%26c&enrollment_ref=r%2Fs"},
      {"no scheme", "q.example/link?z=1", "b", "r", "q.example/link?z=1"},
      {"does not parse", "https://q.example/\x01", "b", "r", "https://q.example/\x01"},
  };
  // The case description is streamed into the failure message, so a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(LinkPageURL(c.page, c.id, c.ref), c.want) << c.what;
}

}  // namespace
}  // namespace trelvik::tray
