#pragma once
// Whether a coding tool can run: where its program is, whether that program
// can be started, whether the tool looks signed in, and (before an
// unattended Codex run in a visible terminal) whether Codex is new enough
// and says it is signed in. A problem is one line for the person naming it
// and the reply that mends it.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelvik::toolcfg {

// The path of program `name`: the first PATH folder holding an entry of
// that name that is not a folder (a dangling link counts), else the usual
// executable lookup (not a ".ps1" script), else for "claude" only
// ~/.local/bin/claude. Empty when none is found.
std::string Binary(const std::string& name);

// The text for a program that was not found, mentioning a lone
// PowerShell script of that name on PATH.
std::string MissingReason(const std::string& name);

// Whether `path`, found for program `name`, can start; the failure says why
// not (missing, a link to nothing, a folder, not executable).
Status CanStart(const std::string& name, const std::string& path);

// Whether `tool` ("codex", anything else meaning Claude Code) looks signed
// in; the failure is the text of the missing sign-in. Only the presence of
// credentials is checked.
Status SignedIn(const std::string& tool);

// Runs `program` (with `leading` before each probe's own arguments) to
// check that Codex is at least 0.165.0 and says it is signed in; the
// failure names the problem. Takes up to a minute when the program does not
// answer.
Status CodexInteractiveReady(const std::string& program, const std::vector<std::string>& leading = {});

}  // namespace trelvik::toolcfg
