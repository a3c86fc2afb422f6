#pragma once
// The per-user places setup writes to and the helpers that go with them live
// in machine/paths.hpp; this header stays for the files that include it.

#include "machine/paths.hpp"
