# Shared by the fake coding tools (claude, codex) and the fake gh: sourced,
# never run. POSIX sh; needs git, awk, sed, od and date.
#
# Steering variables (all optional) are described in README.md.

# git as the fake works it: its own identity, no signing, no hooks, never a
# prompt.
fake_git() {
  GIT_TERMINAL_PROMPT=0 git -c user.name="Fake Tool" -c user.email=fake-tool@example.invalid \
    -c commit.gpgsign=false -c core.hooksPath=/dev/null -c maintenance.auto=false -c gc.auto=0 "$@"
}

# A folder for the fake's own files (limit markers, Claude transcripts when
# FAKE_TOOL_HOME is set).
fake_home() {
  printf '%s\n' "${FAKE_TOOL_HOME:-${TMPDIR:-/tmp}}"
}

# A random version-4 style id: 8-4-4-4-12 lower-case hex digits.
fake_uuid() {
  hex=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s-%s-%s-%s-%s\n' "$(printf %s "$hex" | cut -c1-8)" "$(printf %s "$hex" | cut -c9-12)" \
    "$(printf %s "$hex" | cut -c13-16)" "$(printf %s "$hex" | cut -c17-20)" "$(printf %s "$hex" | cut -c21-32)"
}

# The current moment as Codex stamps its log lines (UTC).
fake_now() {
  date -u +%Y-%m-%dT%H:%M:%S.000Z
}

# TEXT as the inside of a JSON string: backslashes and double quotes escaped.
fake_json() {
  printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'
}

# Appends one block to FAKE_TOOL_LOG: the tool word, one "arg: " line per
# argument, the working folder, the session and the message (line feeds
# shown as \n), then "end".
#   fake_log TOOL MESSAGE ARG...
fake_log() {
  [ -n "${FAKE_TOOL_LOG:-}" ] || return 0
  _tool=$1
  _message=$2
  shift 2
  {
    printf 'tool: %s\n' "$_tool"
    for _a in "$@"; do
      printf 'arg: %s\n' "$(printf '%s' "$_a" | awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print }')"
    done
    printf 'cwd: %s\n' "$(pwd)"
    printf 'session: %s\n' "${TRELVIK_SESSION:-}"
    printf 'message: %s\n' "$(printf '%s' "$_message" | awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print }')"
    printf 'end\n'
  } >>"$FAKE_TOOL_LOG"
}

# Appends "done: SESSION" to FAKE_TOOL_LOG once the work is committed (and
# published), so a reader can tell which tools had finished before another
# one started.
fake_log_done() {
  [ -n "${FAKE_TOOL_LOG:-}" ] || return 0
  printf 'done: %s\n' "$1" >>"$FAKE_TOOL_LOG"
}

# Whether this call hits a usage limit instead of working: FAKE_TOOL_LIMIT
# "always", or "once" for the first call of a session (a marker remembers it).
fake_limited() {
  case "${FAKE_TOOL_LIMIT:-}" in
    always) return 0 ;;
    once)
      _mark="$(fake_home)/fake-tool-limited-${TRELVIK_SESSION:-$1}"
      [ -e "$_mark" ] && return 1
      : >"$_mark"
      return 0
      ;;
  esac
  return 1
}

# The session's work in the current folder (the session's worktree): a file,
# the brief's Result section (unless FAKE_TOOL_RESULT is "no"), one commit,
# then the branch and main pushed to origin (unless FAKE_TOOL_PUSH is "no").
#   fake_work TOOL SESSION
fake_work() {
  _tool=$1
  _session=$2
  if [ -n "${FAKE_TOOL_SLEEP:-}" ]; then sleep "$FAKE_TOOL_SLEEP"; fi
  _brief="docs/briefs/$_session.md"
  mkdir -p docs/briefs
  [ -f "$_brief" ] || printf '# %s\n' "$_session" >"$_brief"
  printf 'Work of %s by the fake %s.\n' "$_session" "$_tool" >"fake-work-$_session.txt"
  if [ "${FAKE_TOOL_RESULT:-yes}" != no ]; then
    printf '\n## Result\n\nDone by the fake %s: it wrote fake-work-%s.txt.\n' "$_tool" "$_session" >>"$_brief"
  fi
  fake_git add -A >/dev/null 2>&1
  if ! fake_git commit -q -m "$_session: the fake $_tool's work" >/dev/null 2>&1; then
    echo "fake $_tool: could not commit in $(pwd)" >&2
    return 1
  fi
  echo "committed the work of $_session"
  if [ "${FAKE_TOOL_PUSH:-yes}" = no ]; then
    fake_log_done "$_session"
    return 0
  fi
  # The branch and main in one push; when another session moved main since
  # this worktree began, rebase onto it and try again, as a person merging
  # would.
  for _try in 1 2 3 4; do
    if fake_git push -q --atomic origin "+HEAD:refs/heads/$_session" HEAD:main >/dev/null 2>&1; then
      echo "pushed to main"
      fake_log_done "$_session"
      return 0
    fi
    fake_git fetch -q origin main >/dev/null 2>&1 || true
    fake_git rebase -q origin/main >/dev/null 2>&1 || fake_git rebase --abort >/dev/null 2>&1
  done
  echo "fake $_tool: could not push to main" >&2
  return 1
}

# The fixed answer to a read-only question about a session, with the bold
# markers a real answer carries.
fake_answer() {
  echo "**Still needed** - nothing on main touches the paths this brief owns (fake $1)."
  echo
  echo "- I read the **brief** and searched the repository for its paths."
}
