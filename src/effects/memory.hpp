#pragma once
// The machine's memory as test-fixture mode gives it, so that tests of the
// session limit do not depend on the machine they run on.

#include <cstdint>
#include <optional>

namespace trelvik::effects {

// In test-fixture mode with TRELVIK_TEST_MEM_GB set: that many GiB in bytes
// (a positive count, fractions allowed; 0 when it does not read as one).
// None otherwise, when the machine's own figure counts. Read at every call.
std::optional<uint64_t> TestMemory();

}  // namespace trelvik::effects
