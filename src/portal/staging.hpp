#pragma once
// Briefs written in the portal and staged on this bench: the bench proves
// which of its selected projects' sessions folders it reaches, fetches the
// briefs waiting to be staged and writes each as a new session file, never
// over an existing one and only when its digest matches; each is answered
// "staged" or "refused" with a sentence for the person. Also the person's
// default bench: this bench, or another of theirs, made the default.

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "portal/flush.hpp"
#include "projects/definitions.hpp"

namespace trelvik::portal {

// One brief waiting to be staged.
struct StageItem {
  std::string ID;
  std::string Project;
  std::string Session;
  std::string Body;    // the whole session file
  std::string SHA256;  // of Body, lower-case hex
};

// Writes the brief into the project's first sessions folder under
// `planning` as "<session>.md", created exclusively with mode 0600; the same
// brief already there is success. The failure's text is the reason for the
// person.
trelvik::Status StageBrief(const std::string& planning, const projects::Project& project, const StageItem& item);

// Asks the portal to make bench `name` the person's default ("" or "this":
// this bench). Prints what happened on `out`; returns the exit status.
int DefaultBench(const std::string& bench_path, const std::string& name, std::ostream& out);

namespace detail {

// The selected projects whose sessions folder this bench reaches, by their
// id in lower case, and the proof of each: {"project": id, "path": the
// folder of its definition}. Only a view of the person's own selection has
// any.
struct Reach {
  std::map<std::string, projects::Project> Projects;
  std::vector<std::pair<std::string, std::string>> Proofs;
};
Reach Reachable(const View& v);

// The answer of GET /bench/staging: field names matched without regard to
// case. Items whose id is not a plain id are left out.
Result<std::vector<StageItem>> ParseStaging(std::string_view body);

// The project's sessions folder below the planning folder: its first one
// without a leading "/Shared/Dev/", when that stays inside.
Result<std::string> SessionsFolder(const projects::Project& project);

}  // namespace detail
}  // namespace trelvik::portal
