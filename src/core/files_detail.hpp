#pragma once
// The test ground of the whole-file writes (core/files.hpp): a hook that
// ReplaceFile calls at the moment a kill would leave a write unfinished.

#include <string>

namespace trelvik::core::detail {

// Called by ReplaceFile with the path of the fully written temporary file,
// just before it takes the target's place. None in the program; the
// test-fixture write kill (effects::ArmWriteKill) sets it to end the
// process there, as a kill or a power cut would.
using BeforeReplace = void (*)(const std::string& temp);
void SetBeforeReplace(BeforeReplace hook);

}  // namespace trelvik::core::detail
