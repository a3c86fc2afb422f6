#pragma once
// Where the tests find the checkout and the built program. The values are
// written into a small generated file per build folder, so the test sources
// themselves compile the same in every checkout (and share the compiler
// cache).

namespace trelvik::testing {

// The checkout's top folder.
const char* SourceDir();
// The built `trelvik` program.
const char* TrelvikBinary();

}  // namespace trelvik::testing
