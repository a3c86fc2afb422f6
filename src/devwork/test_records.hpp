/*
 * Builds the fixed work descriptor and a matching execution that dispatcher tests start from.
 * kBench is the default bench throughout, so both agree with the fixture's dispatcher unless
 * another bench is passed in.
 */
#pragma once
// Tests only: a valid work descriptor and an execution of it on one bench.

#include <string>

#include "devwork/canonical.hpp"
#include "devwork/contract.hpp"

namespace trelvik::devwork::testing {

inline const std::string kBench(64, 'b');

inline Work ValidWork(const std::string& bench = kBench) {
  Work w;
  w.Version = 1;
  w.WorkspaceID = "ws-1";
  w.OrganizationID = "org-1";
  w.AppID = "app-1";
  w.AppRevision = 3;
  w.OwnerID = "owner-1";
  w.OwnerEpoch = 2;
  w.BenchID = bench;
  w.Repository = "acme/widget";
  w.ticket = {"inst-1", "org-1", 42};
  w.WorkID = "work-1";
  w.Revision = 5;
  w.SourceRevision = std::string(40, 'a');
  w.BriefPath = "docs/briefs/250131_ab_fix.md";
  w.BriefSHA256 = std::string(64, 'c');
  w.permissions = {true, true, false, false, false, false, 3600};
  w.ExpiresAt = 2000000000;
  return w;
}

inline Execution ExecutionOf(const Work& w, const std::string& id = "ex-1", const std::string& state = "delivered") {
  Execution x;
  x.ExecutionID = id;
  x.WorkID = w.WorkID;
  x.WorkRevision = w.Revision;
  // Digest must succeed for w because its result is dereferenced. The execution then copies w's
  // id, revision and bench along with the digest.
  x.WorkDigest = *Digest(w);
  x.BenchID = w.BenchID;
  x.State = state;
  x.ServerTime = 1700000000;
  return x;
}

}  // namespace trelvik::devwork::testing
