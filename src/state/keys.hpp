#pragma once
// The words of a session's state record: its keys, and the values of its
// State. Records are read and written by other benches and older runners
// too, so these texts never change.

namespace trelvik::state {

namespace key {
inline constexpr char kSession[] = "Session";
inline constexpr char kRepo[] = "Repo";
inline constexpr char kTool[] = "Tool";
inline constexpr char kState[] = "State";
inline constexpr char kBench[] = "Bench";
inline constexpr char kStarted[] = "Started";
inline constexpr char kUpdated[] = "Updated";
inline constexpr char kEnded[] = "Ended";
inline constexpr char kBranch[] = "Branch";
inline constexpr char kPR[] = "PR";
inline constexpr char kMirror[] = "Mirror";
inline constexpr char kWorktree[] = "Worktree";
inline constexpr char kTranscript[] = "Transcript";
inline constexpr char kCommand[] = "Command";
inline constexpr char kModel[] = "Model";
inline constexpr char kEffort[] = "Effort";
inline constexpr char kEffortSource[] = "EffortSource";
inline constexpr char kModelNote[] = "ModelNote";
inline constexpr char kWaiting[] = "Waiting";
inline constexpr char kReason[] = "Reason";
inline constexpr char kRecovery[] = "Recovery";
inline constexpr char kAttempt[] = "Attempt";
inline constexpr char kRuntime[] = "Runtime";
inline constexpr char kRunnerPid[] = "RunnerPid";
inline constexpr char kRunnerStart[] = "RunnerStart";
inline constexpr char kHistory[] = "History";
inline constexpr char kCheckpoint[] = "Checkpoint";
inline constexpr char kLastActivity[] = "LastActivity";
inline constexpr char kToolPid[] = "ToolPid";
inline constexpr char kToolStart[] = "ToolStart";
inline constexpr char kToolExit[] = "ToolExit";
inline constexpr char kLimit[] = "Limit";
}  // namespace key

// The State words.
inline constexpr char kQueued[] = "queued";     // waits for a slot or a prerequisite
inline constexpr char kRunning[] = "running";   // its tool works
inline constexpr char kStalled[] = "stalled";   // its tool stopped moving, or a person must act
inline constexpr char kAttended[] = "attended"; // handed to a person
inline constexpr char kFinished[] = "finished"; // its Result is on main
inline constexpr char kPROpen[] = "pr-open";    // its work waits in an open pull request
inline constexpr char kFailed[] = "failed";
inline constexpr char kStopped[] = "stopped";   // its runner stopped before the end

}  // namespace trelvik::state
