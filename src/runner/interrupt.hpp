#pragma once
// The runner's stop signals during its waits.

#include <functional>

namespace trelvik::runner {

// Arms the signal guard: on SIGINT, SIGTERM or SIGHUP runs `on_signal`
// and ends the process with status 130. The returned action disarms it.
std::function<void()> interrupt(std::function<void()> on_signal);

}  // namespace trelvik::runner
