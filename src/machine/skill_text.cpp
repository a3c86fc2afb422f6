// The skill file that teaches a coding tool to write, stage and read back a
// brief. Installed byte for byte; any change here makes the installed copies
// "out of date" and the next setup rewrites them.

#include "machine/skill.hpp"

namespace trelvik::machine {

// The skill tests read this text directly: its first 22 bytes must open the front matter with the
// name line, the closing --- must be followed by a blank line and the top heading, and each of
// five section headings must stand on a line of its own. Renaming one of them fails those tests.
// The SKILL delimiter lets the text hold quotes, backticks and parentheses as they are. The Brief
// lines are indented inside a fenced block; their spacing is part of what installSkill writes and
// what skillState compares.
const std::string_view skillMD = R"SKILL(---
name: trelvik
description: Write a Trel-Vik brief - the short Markdown file that tells one coding session what to build and when it is done - stage it in the planning folder, and read the session's Result afterwards. Use when planning coding work to run on a bench, staging a session, or asking how a staged session went.
---

# Trel-Vik briefs

A brief is one Markdown file that tells one coding session what to build and
how to know it is done. A planning chat writes it into the planning folder;
later a person types `launch` on a bench, and the session runs from the
brief in Claude Code or Codex. Writing a brief never starts any work.

## The planning folder

The planning folder syncs between the person's computers and holds the
briefs. On a bench, `BENCH.md` in the coding folder names it on its
`PlanningFolder:` line (`EgnyteDev:` on an older bench). Elsewhere its path
comes with the request or with the project's instructions; when it does not,
ask the person once. Every path named below lies inside it.

## Where a brief goes, and its name

A brief goes to `<planning folder>/<Project>/Code-Sessions/<name>.md`. List
that folder before writing.

The name has the form `MMDD_XX_a-few-words`: the month and day, the
two-letter initials of the person whose chat wrote it, and a few hyphenated
words on what it does. When the exact name exists already, append `-2`. The
name is also the session's branch and pull-request title, and it never
changes after staging.

## The file

```
# <name>

## Launcher

> Read <path of this brief> and do what it says, following
> <planning folder>/_Method/CODE-SESSION-PROMPTING.md.

## Brief

    Summary: <one line under 60 characters - what the launch menu shows>
    Repo: <repository>   Owns: <paths it changes>   Hands-off: <paths it must not touch>
    Tool: <claude or codex>
    Model: <model>[, <effort>]
    Effort: <low, medium, high, xhigh or max>
    Size: <brief, medium, long or epic>
    Risk: <routine, guarded or critical>
    Attended: <no, or yes: the act a person must approve>
    After: <a session that must finish first, or none>
    Done when: <one sentence the session can recognise as finished>

<What to change and where. What to read first. Decisions already made.
What is out of scope. What the tests must prove.>
```

Rules:

- `Tool:`, `Model:` and `Effort:` are optional. Without a tool the session
  runs in the tool the launch names, else in Claude. Without a model or an
  effort the tool's own defaults hold. Write a model only when the person
  chose it: its slug, its display name, or its family word alone. A family
  word that names several models, or a name the tool does not have, is
  refused at launch with the names it knows.
- `After:` holds the session back until the named session's Result is on
  `main`.
- Optional `Requires:` and `Prefers:` lines list platforms (`windows`,
  `macos`, `linux`) and tools, separated by ";". A tool is not a platform.
- To replace a staged brief, write `Superseded by:` with the new session's
  name (or none) into the old file; it is then never started, and briefs
  whose `After:` names it start on the new session's Result.
- Prerequisites held for review, merging with a veto and the attended rule
  follow sections 3 and 8 of CODE-SESSION-PROMPTING.
- `Done when` must be something the session can recognise.
- Size the body to the risk: a routine change needs a few lines, a critical
  one the reasoning behind each decision.
- A brief with open questions is not ready; settle them with the person
  first.

After writing, read the file back. Tell the person in three or four
sentences what the session will do, in which repo, and whether it is
attended, and end with the sentence: "The brief is staged; type launch on a
bench to run it."

## Mode: how much to say

The bench's `Mode:` line in `BENCH.md` (guided, standard or terse; standard
when it is absent; `bench mode <value>` changes it) sets how much you
explain. Elsewhere use the mode the person or the project's instructions
name, else standard. The mode changes nothing in the brief itself.

- guided: narrate, one or two sentences each, why this work becomes a
  session, how far to take the planning chat, which model and why, Codex
  alongside Claude, and working with others.
- standard: the three or four sentences above.
- terse: only the staged file's name, the repo, attended or not, and the
  closing sentence.

## The Result

When a session ends it appends `## Result - <MM-DD>` to its copy of the
brief in the repository, `docs/briefs/<name>.md`, and publishes the
repository's mirror to the planning folder. The Result has three parts:
**Done**, **Exceptions** (or `none - completed as expected.`) and **Next**.

When asked how a session went, answer from that published copy and lead
with its Exceptions. Without a Result the session cannot be taken as
finished.
)SKILL";

}  // namespace trelvik::machine
