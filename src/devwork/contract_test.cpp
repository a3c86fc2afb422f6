/*
 * Checks the devwork record rules table by table: each table starts from a valid record made by
 * the test helpers, applies one change and compares the answer with an expected message. Validate
 * and CanonicalJSON messages must match exactly, while decodeStrict messages need only contain the
 * expected text. Further tests count the known and final state names and fix the wording of Error
 * and Failure texts. They also pin the canonical JSON key order, escapes and integer limits, and
 * show that the work digest ignores wire key order and a missing merge_source but changes when
 * merging is allowed.
 */
#include "devwork/contract.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "devwork/canonical.hpp"
#include "devwork/test_records.hpp"

namespace trelvik::devwork {
namespace {

using testing::ValidWork;

// One validation case: a name shown when it fails, a change applied to a fresh ValidWork, and the
// exact message Validate must give.
struct WorkCase {
  std::string what;
  std::function<void(Work&)> change;
  std::string error;  // "" when the descriptor holds
};

// Together the cases fix which rule reports first when several are broken, and the values on both
// sides of each limit.
TEST(WorkValidate, EachRuleInItsOrder) {
  const std::string bad_id = "work descriptor: an identifier is malformed";
  const std::string range = "work descriptor: a revision, epoch or expiry is out of range";
  const std::string repo = "work descriptor: repository is not owner/name";
  const std::string brief = "work descriptor: brief_path is not docs/briefs/<name>.md";
  const std::string perms =
      "work descriptor: permissions are not source work (deploy, access grants and secrets are never permitted)";
  const std::string runtime = "work descriptor: max_runtime_seconds is outside 1-43200";
  // Limits come in pairs. Identifiers of 128 characters pass and 129 fail. app_revision 2^53-1
  // passes, while one above and 0 fail. A repository of 201 bytes (100 + "/" + 100) passes and 202
  // fails. A brief path of 240 bytes (12 for docs/briefs/, a 225-byte name, 3 for .md) passes and
  // 241 fails. Runtimes of 1 and 43200 pass, while 0 and 43201 fail.
  const std::vector<WorkCase> cases = {
      {"valid", [](Work&) {}, ""},
      {"version 2 wins over every other fault",
       [](Work& w) {
         // Three faults at once, yet the expected message is the version one, so the version rule
         // is checked before identifiers and permissions.
         w.Version = 2;
         w.WorkID = "_bad";
         w.permissions.Deploy = true;
       },
       "work descriptor: version is not 1"},
      {"identifier of 128 characters", [](Work& w) { w.WorkID = std::string(128, 'w'); }, ""},
      {"identifier of 129 characters", [](Work& w) { w.WorkID = std::string(129, 'w'); }, bad_id},
      {"identifier starting with _", [](Work& w) { w.OwnerID = "_owner"; }, bad_id},
      {"identifier holding a blank", [](Work& w) { w.AppID = "app 1"; }, bad_id},
      {"app_revision at 2^53-1", [](Work& w) { w.AppRevision = kMaxSafe; }, ""},
      {"app_revision one above", [](Work& w) { w.AppRevision = kMaxSafe + 1; }, range},
      {"app_revision 0", [](Work& w) { w.AppRevision = 0; }, range},
      {"expires_at 0", [](Work& w) { w.ExpiresAt = 0; }, range},
      {"bench id in upper case", [](Work& w) { w.BenchID = std::string(64, 'B'); },
       "work descriptor: bench_id or brief_sha256 is not 64 lower-case hex"},
      {"repository of 201 bytes", [](Work& w) { w.Repository = std::string(100, 'o') + "/" + std::string(100, 'n'); },
       ""},
      {"repository of 202 bytes", [](Work& w) { w.Repository = std::string(101, 'o') + "/" + std::string(100, 'n'); },
       repo},
      {"repository without owner", [](Work& w) { w.Repository = "widget"; }, repo},
      {"short source revision", [](Work& w) { w.SourceRevision = "abc123"; },
       "work descriptor: source_revision is not a full commit"},
      {"brief path of 240 bytes", [](Work& w) { w.BriefPath = "docs/briefs/" + std::string(225, 's') + ".md"; }, ""},
      {"brief path of 241 bytes", [](Work& w) { w.BriefPath = "docs/briefs/" + std::string(226, 's') + ".md"; },
       brief},
      {"brief name with a dot", [](Work& w) { w.BriefPath = "docs/briefs/a.b.md"; }, brief},
      {"ticket id 0", [](Work& w) { w.ticket.TicketID = 0; }, "work descriptor: ticket is malformed"},
      {"ticket organisation in another case", [](Work& w) { w.ticket.OrganizationID = "ORG-1"; },
       "work descriptor: ticket organization is not the work's organization"},
      {"merge allowed", [](Work& w) { w.permissions.MergeSource = true; }, ""},
      {"deploy", [](Work& w) { w.permissions.Deploy = true; }, perms},
      {"no test runs", [](Work& w) { w.permissions.RunTests = false; }, perms},
      {"secrets", [](Work& w) { w.permissions.ManageSecrets = true; }, perms},
      {"runtime 0", [](Work& w) { w.permissions.MaxRuntimeSeconds = 0; }, runtime},
      {"runtime 43201", [](Work& w) { w.permissions.MaxRuntimeSeconds = 43201; }, runtime},
      {"runtime 1", [](Work& w) { w.permissions.MaxRuntimeSeconds = 1; }, ""},
      {"runtime 43200", [](Work& w) { w.permissions.MaxRuntimeSeconds = 43200; }, ""},
  };
  // Each case starts from its own fresh ValidWork, so changes never pile up from one case to the
  // next.
  for (const WorkCase& c : cases) {
    Work w = ValidWork();
    c.change(w);
    auto got = w.Validate();
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so got.error() is
      // read only when got holds an error.
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
    } else {
      // ASSERT ends the whole test if a bad case passes, so error() below is never read from a
      // value.
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

// Same shape as WorkCase, for execution records built to match ValidWork.
struct ExecutionCase {
  std::string what;
  std::function<void(Execution&)> change;
  std::string error;
};

// Fence and Sequence accept 0 but not -1, server_time must be positive, and the state name must
// match case for case.
TEST(ExecutionValidate, IdentifiersNumbersAndStates) {
  const std::string range = "execution record: a number is out of range";
  const std::vector<ExecutionCase> cases = {
      {"fence and sequence 0", [](Execution& x) { x.Fence = x.Sequence = 0; }, ""},
      {"fence -1", [](Execution& x) { x.Fence = -1; }, range},
      {"server_time 0", [](Execution& x) { x.ServerTime = 0; }, range},
      {"digest too short", [](Execution& x) { x.WorkDigest = "abc"; }, "execution record: an identifier is malformed"},
      {"state in another case", [](Execution& x) { x.State = "Running"; },
       "execution record: unknown state \"Running\""},
      {"reason, lease and evidence are not checked",
       [](Execution& x) {
         // All three are emptied or made negative, yet "" is expected, which shows Validate leaves
         // reason, lease and evidence unchecked.
         x.Reason = "";
         x.LeaseExpiresAt = -5;
         x.evidence = Evidence{};
       },
       ""},
  };
  for (const ExecutionCase& c : cases) {
    // ExecutionOf builds the record that matches ValidWork, so the case's change is the only
    // fault.
    Execution x = testing::ExecutionOf(ValidWork());
    c.change(x);
    auto got = x.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
    }
  }
}

// All 13 listed names are known and exactly 5 of them are final; KnownState is case-sensitive.
TEST(States, ThirteenOfWhichFiveAreFinal) {
  int known = 0, final_states = 0;
  for (const char* s : {"queued", "delivered", "claimed", "starting", "running", "paused", "cancel_requested",
                        "unknown", "succeeded", "failed", "cancelled", "expired", "revoked"}) {
    // A bool adds as 0 or 1, so the sums count how many names pass each check.
    known += KnownState(s);
    final_states += Terminal(s);
  }
  EXPECT_EQ(known, 13);
  EXPECT_EQ(final_states, 5);
  EXPECT_FALSE(KnownState("SUCCEEDED"));
}

// For strict reads the expected text only has to appear somewhere in the message.
struct StrictCase {
  std::string what;
  std::string json;
  std::string error;  // a part of the fault's text; "" when it reads
};

TEST(DecodeStrict, UnknownKeysWrongTypesAndTrailingData) {
  // The dispatch is the encoder's own output, so the strict reader must accept whatever the writer
  // produces.
  const std::string dispatch = Encode(Dispatch{testing::ExecutionOf(ValidWork()), ValidWork()}).Dump();
  // Inserts text just before the first "version":1 in the encoded dispatch, which the cases take
  // to be the nested work's key. An inserted "version" therefore comes first, and its bad value is
  // what the reader meets.
  auto with_work_key = [&](const std::string& extra) {
    std::string s = dispatch;
    const size_t at = s.find("\"version\":1");
    return s.insert(at, extra);
  };
  const std::vector<StrictCase> cases = {
      {"a dispatch as written", dispatch, ""},
      {"trailing blanks and line feeds", dispatch + " \n\n\t", ""},
      {"an extra key inside the nested work", with_work_key("\"extra\":1,"), "unknown field \"extra\""},
      {"a second JSON value", dispatch + " {}", "trailing data after the JSON value"},
      {"a stray closing brace", dispatch + "}", "trailing data after the JSON value"},
      {"empty input", "", "unexpected end of JSON input"},
      {"a text where a number belongs", with_work_key("\"version\":\"1\","), "cannot read a string"},
      {"a fraction in an integer field", with_work_key("\"version\":1.0,"), "1.0 is not a whole number"},
      {"an integer beyond 64 bits", with_work_key("\"version\":9223372036854775808,"), "out of range"},
      {"an extra key at the top", "{\"dispatch\":null,\"server_time\":1,\"more\":true}", "unknown field \"more\""},
  };
  for (const StrictCase& c : cases) {
    trelvik::Status got;
    // Inputs that start with {"dispatch" are read as a PollResult, and all others as a Dispatch.
    if (c.json.starts_with("{\"dispatch\"")) {
      PollResult r;
      got = decodeStrict(c.json, r);
    } else {
      Dispatch d;
      got = decodeStrict(c.json, d);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      // A substring match, since strict-reader messages may carry position or path text around the
      // fault.
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.what << ": " << got.error().message;
    }
  }
  // Encoding and then strictly reading the dispatch must give back a work equal to ValidWork.
  Dispatch d;
  ASSERT_TRUE(decodeStrict(dispatch, d).has_value());
  EXPECT_EQ(d.work, ValidWork());
}

// Text is the code, then ": message" when the message is not empty, then " (HTTP status)". A
// message of blanks is kept as it is, so "  " gives "bad:" followed by four blanks. Wrapped
// prefixes its context with ": ", and CodeOf gives "" for a Failure made from plain text.
TEST(ErrorText, MessageOrCodeAlone) {
  EXPECT_EQ((Error{409, "conflict", "the fence moved", "r1", 0}).Text(), "conflict: the fence moved (HTTP 409)");
  EXPECT_EQ((Error{503, "unavailable", "", "", 0}).Text(), "unavailable (HTTP 503)");
  EXPECT_EQ((Error{400, "bad", "  ", "", 0}).Text(), "bad:    (HTTP 400)");
  Failure f = Failure(Error{410, "expired", "gone", "", 0}).Wrapped("renew ex-1");
  EXPECT_EQ(f.message, "renew ex-1: expired: gone (HTTP 410)");
  EXPECT_EQ(CodeOf(f), "expired");
  EXPECT_EQ(CodeOf(Failure("no answer")), "");
}

// canonical holds the expected output, or the exact error message when fails is set.
struct CanonicalCase {
  std::string what;
  std::string json;
  std::string canonical;  // or the error's text
  bool fails = false;
};

TEST(Canonical, TheExamplesOfTheForm) {
  const std::vector<CanonicalCase> cases = {
      {"upper before lower, then by code unit", "{\"\xF0\x9F\x98\x80\":1,\"\xC3\xA9\":2,\"a\":3,\"B\":4}",
       "{\"B\":4,\"a\":3,\"\xC3\xA9\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"U+E000 after U+1F600", "{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}",
       "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"prefix first, empty key first", "{\"aa\":1,\"a\":2,\"\":3}", "{\"\":3,\"a\":2,\"aa\":1}"},
      {"empty object and list", "{\"o\":{},\"l\":[]}", "{\"l\":[],\"o\":{}}"},
      {"only a null member", "{ \"n\" : null }", "{\"n\":null}"},
      {"control characters", "\"\\u0001\\u001F\\t\"", "\"\\u0001\\u001f\\t\""},
      {"quote, backslash and the short escapes", R"("\"\\\b\f\n\r\/\u0022")", R"("\"\\\b\f\n\r/\"")"},
      {"characters written as themselves", "\"\\u007f<\\u003c\\u00e9/\\u2028\"",
       "\"\x7f<<\xC3\xA9/\xE2\x80\xA8\""},
      {"minus zero", "-0", "0"},
      {"largest safe integer", "9007199254740991", "9007199254740991"},
      {"smallest safe integer", "-9007199254740991", "-9007199254740991"},
      {"one past the safe range", "9007199254740992", "canonical JSON integer 9007199254740992 is outside the safe range",
       true},
      {"beyond 64 bits", "[1,99999999999999999999]",
       "canonical JSON integer 99999999999999999999 is outside the safe range", true},
      {"a fraction", "1.5", "canonical JSON takes integers only, not 1.5", true},
      {"an exponent", "[1e3]", "canonical JSON takes integers only, not 1e3", true},
  };
  for (const CanonicalCase& c : cases) {
    auto got = CanonicalJSON(c.json);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message, c.canonical) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
      EXPECT_EQ(*got, c.canonical) << c.what;
    }
  }
}

TEST(Digest, SameForAnyKeyOrderAndMissingMergeIsFalse) {
  const Work w = ValidWork();
  // Digest yields 64 lower-case hex characters, as IsHex64 requires.
  const std::string digest = *Digest(w);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_TRUE(IsHex64(digest));

  // The same descriptor with its keys reversed on the wire and without
  // merge_source reads and digests the same.
  std::string reversed = R"({"expires_at":2000000000,"permissions":{"max_runtime_seconds":3600,"manage_secrets":false,)"
                         R"("grant_access":false,"deploy":false,"run_tests":true,"edit_source":true},)"
                         R"("brief_sha256":")" +
                         std::string(64, 'c') + R"(","brief_path":"docs/briefs/250131_ab_fix.md","source_revision":")" +
                         std::string(40, 'a') +
                         R"(","revision":5,"work_id":"work-1","ticket":{"ticket_id":42,"organization_id":"org-1",)"
                         R"("instance_id":"inst-1"},"repository":"acme/widget","bench_id":")" +
                         testing::kBench +
                         R"(","owner_epoch":2,"owner_id":"owner-1","app_revision":3,"app_id":"app-1",)"
                         R"("organization_id":"org-1","workspace_id":"ws-1","version":1})";
  // decodeStrict accepts a Work with no merge_source and leaves MergeSource false.
  Work read;
  ASSERT_TRUE(decodeStrict(reversed, read).has_value());
  EXPECT_FALSE(read.permissions.MergeSource);
  // An equal digest shows the digest is taken from the canonical form, not from the wire order.
  EXPECT_EQ(*Digest(read), digest);

  // Setting only MergeSource changes the digest, so merge_source is part of it even though its
  // absence reads as false.
  Work merging = w;
  merging.permissions.MergeSource = true;
  EXPECT_NE(*Digest(merging), digest);
}

}  // namespace
}  // namespace trelvik::devwork
