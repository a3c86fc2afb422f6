#pragma once
// The program's own path, as the processes it starts are handed it.
//
// main records the command line's first word and the working folder at
// start; the path is that word made absolute against that folder (a bare
// name is looked up on PATH), without resolving symbolic links, so a
// program started through a link names the link. When no start was
// recorded, the operating system's path of the running program is used.
// ExecutablePath is implemented per platform (self_linux.cpp, self_mac.cpp).

#include <optional>
#include <string>

namespace trelvik::core {

// The running program's path as the operating system knows it (links
// resolved); none when it cannot be had.
std::optional<std::string> ExecutablePath();

// Records argv[0] and the current working folder. Called once by main.
void RememberStart(const char* argv0);

// The program's own absolute path; empty when it cannot be worked out.
std::string SelfPath();

// The program path handed to child processes: TRELVIK_SELF when it is set
// and not empty, else SelfPath().
std::string SelfForChildren();

// The machine's host name (the name of a bench that names none); empty when
// it cannot be had.
std::string HostName();

}  // namespace trelvik::core
