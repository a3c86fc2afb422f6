#include "report/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "launcher/launcher.hpp"
#include "menu/screen_testing.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/key_block.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::report {
namespace {

using namespace std::chrono_literals;
using menu::testing::Screen;

// GitHub's issues as a test keeps them: open issues by title, what was
// created and commented, and failures to give.
class FakeIssues : public Tracker {
 public:
  Status Comment(const std::string& url, const std::string& body, std::chrono::milliseconds) override {
    if (commentFails) return Fail("HTTP 502");
    comments.push_back(url + " " + body);
    return {};
  }
  Result<std::string> Create(const std::string& title, const std::string& body, std::chrono::milliseconds) override {
    if (failure) return Fail(*failure);
    const std::string url = "https://github.com/Kelmora/Trel-Vik/issues/" + std::to_string(100 + open.size());
    open.emplace_back(url, title);
    bodies.push_back(body);
    return url;
  }
  Result<std::string> Search(const std::string& sig, std::chrono::milliseconds timeout) override {
    ++searches;
    if (failure) return Fail(*failure);
    if (searchFails) return Fail(Error(kNoAnswer, "GitHub did not answer in time"));
    EXPECT_LE(timeout, 4000ms);
    for (const auto& [url, title] : open)
      if (title.find("(" + sig + ")") != std::string::npos) return url;
    return std::string();
  }
  std::vector<std::pair<std::string, std::string>> open;  // url, title
  std::vector<std::string> bodies, comments;
  std::optional<Error> failure;
  bool searchFails = false, commentFails = false;
  int searches = 0;
};

class ReportTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1").Set("HOME", Path("home")).Set("TRELVIK_POINTER", Path("home/config/trelvik.md"));
    env_.Set("MY_API_TOKEN", "s3cr3t-value-123");
    ASSERT_TRUE(core::MakeDirs(Path("coding/.bench")));
    clock_.now = [this] { return now; };
  }
  // The values the filings are handed: this test's clock and tracker.
  Values values() const { return Values{.clock = clock_, .issues = issues}; }
  launcher::Env Env() const {
    launcher::Env e;
    e.DevRoot = Path("coding");
    return e;
  }
  std::string Tracker() const { return core::ReadFile(Path("coding/.bench/reports.md")).value_or(""); }

  std::shared_ptr<FakeIssues> issues = std::make_shared<FakeIssues>();
  core::Time now = core::Time(std::chrono::seconds(1'800'000'000));
  trelvik::testing::ScopedEnv env_;
  trelvik::testing::TestClock clock_;  // answers `now`
};

TEST_F(ReportTest, FiledOnceThenNotedAtMostDaily) {
  const Error failure("open " + Path("home") + "/planning/x.md: permission denied token=abc123def");
  const Outcome first = File(values(), Path("coding"), "launch", &failure, "frame 1\nframe 2", false);
  EXPECT_TRUE(first.New);
  EXPECT_EQ(first.Line(), "Reported: https://github.com/Kelmora/Trel-Vik/issues/100");
  ASSERT_EQ(issues->bodies.size(), 1u);
  const std::string& body = issues->bodies[0];
  EXPECT_EQ(body.find(Path("home")), std::string::npos) << body;
  EXPECT_NE(body.find("- Error: open ~/planning/x.md: permission denied token=[redacted]"), std::string::npos) << body;
  EXPECT_NE(body.find("````text\nframe 1\nframe 2\n````"), std::string::npos) << body;
  EXPECT_EQ(issues->open[0].second, "trelvik: open ~/planning/x.md: permission denied token=[redacted] (" + first.Sig + ")");
  const std::string tracked = Tracker();

  // The same failure a minute later, in another folder: only noted.
  now += 1min;
  const Error again("open " + Path("home") + "/elsewhere/y.md: permission denied token=abc123def");
  const Outcome second = File(values(), Path("coding"), "launch", &again, "", false);
  EXPECT_EQ(second.Sig, first.Sig);
  EXPECT_EQ(second.Line(), "Already reported: https://github.com/Kelmora/Trel-Vik/issues/100");
  EXPECT_TRUE(issues->comments.empty());
  EXPECT_EQ(Tracker(), tracked);

  // 24 hours after the first filing the repeat is commented once.
  now += 23h + 59min;
  const Outcome third = File(values(), Path("coding"), "launch", &again, "", false);
  EXPECT_EQ(third.Line(),
            "Already reported: https://github.com/Kelmora/Trel-Vik/issues/100 (noted that it happened again)");
  ASSERT_EQ(issues->comments.size(), 1u);
  EXPECT_TRUE(issues->comments[0].starts_with("https://github.com/Kelmora/Trel-Vik/issues/100 Happened again (" +
                                              first.Sig + ") on trelvik "))
      << issues->comments[0];
  EXPECT_NE(Tracker().find(first.Sig + " https://github.com/Kelmora/Trel-Vik/issues/100 " + benchfile::Stamp(now)),
            std::string::npos);
  EXPECT_EQ(issues->open.size(), 1u);
}

// The log is redacted whole before its last 40 lines are taken for the
// report: a key whose begin marker lies above them leaves no line behind,
// and the rest of the report stays as it is.
TEST_F(ReportTest, AKeyAboveTheLogsLastLinesLeavesNoBodyLine) {
  const std::vector<std::string> body = trelvik::testing::KeyBody(50);
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (const std::string& line : body) key += line + "\n";
  const struct {
    const char* name;
    std::string log;
    std::string want;  // the log's part of the body
  } cases[] = {
      {"a key whose begin marker lies above the last 40 lines",
       "earlier\n" + key + "-----END RSA PRIVATE KEY-----\nlater\n", "````text\nearlier\n[redacted]\nlater\n"},
      {"a key without its end marker", "earlier\n" + key, "````text\nearlier\n[redacted]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    issues->bodies.clear();
    issues->open.clear();
    Write("coding/.bench/trelvik.log", c.log);
    const Error failure("boom");
    (void)File(values(), Path("coding"), "launch", &failure, "", false);
    ASSERT_EQ(issues->bodies.size(), 1u);
    const std::string& sent = issues->bodies[0];
    EXPECT_TRUE(sent.starts_with("trelvik hit an unexpected error and reported it itself.\n\n- Error: boom\n")) << sent;
    EXPECT_NE(sent.find(c.want), std::string::npos) << sent;
    for (const std::string& line : body) EXPECT_EQ(sent.find(line), std::string::npos) << line;
  }
}

// An error that begins inside a key (a text cut from a longer output) is
// redacted whole before its first line goes into the log and the title, and
// before it is set into the body, whose other lines stay.
TEST_F(ReportTest, AnErrorReadFromInsideAKeyIsRedactedBeforeItIsCut) {
  const std::vector<std::string> body = trelvik::testing::KeyBody(50);
  const Error failure(body[48] + "\n" + body[49] + "\n-----END RSA PRIVATE KEY-----\nthen it failed");
  const Outcome o = File(values(), Path("coding"), "launch", &failure, "", false);
  const std::string log = Read("coding/.bench/trelvik.log");
  EXPECT_NE(log.find("problem report " + o.Sig + ": [redacted]\n"), std::string::npos) << log;
  ASSERT_EQ(issues->open.size(), 1u);
  EXPECT_EQ(issues->open[0].second, "trelvik: [redacted] (" + o.Sig + ")");
  EXPECT_TRUE(issues->bodies[0].starts_with(
      "trelvik hit an unexpected error and reported it itself.\n\n- Error: [redacted] then it failed\n- Where: launch\n"))
      << issues->bodies[0];
  EXPECT_NE(issues->bodies[0].find("\nFull error:\n\n````text\n[redacted]\nthen it failed\n````\n"), std::string::npos)
      << issues->bodies[0];
  for (const std::string& line : {body[48], body[49]}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line;
    EXPECT_EQ(issues->bodies[0].find(line), std::string::npos) << line;
  }
}

TEST_F(ReportTest, TheTrackerFileAndTheSearchDisagree) {
  const Error failure("boom");
  const std::string sig = Signature("tray", "boom");
  issues->open.emplace_back("https://github.com/Kelmora/Trel-Vik/issues/7", "trelvik: boom (" + sig + ")");
  Write("coding/.bench/reports.md", "# heading\n" + sig + " https://github.com/Kelmora/Trel-Vik/issues/3 " +
                                        benchfile::Stamp(now) + "\nextra a b c\n");
  Outcome o = File(values(), Path("coding"), "tray", &failure, "", false);
  EXPECT_TRUE(o.Commented);
  EXPECT_EQ(ReadReports(Path("coding/.bench")).at(sig).URL, "https://github.com/Kelmora/Trel-Vik/issues/7");

  // A search that times out falls back to the tracker file.
  issues->searchFails = true;
  const std::string before = Tracker();
  o = File(values(), Path("coding"), "tray", &failure, "", false);
  EXPECT_EQ(o.Line(), "Already reported: https://github.com/Kelmora/Trel-Vik/issues/7");
  EXPECT_EQ(Tracker(), before);
  const Error other("a different failure");
  o = File(values(), Path("coding"), "tray", &other, "", false);
  EXPECT_TRUE(o.New) << "an unknown signature is filed with the time that is left";
}

TEST_F(ReportTest, SavedWithoutGhAndSentLater) {
  issues->failure = Error(kNotInstalled, "gh is not installed");
  Screen screen;
  EXPECT_EQ(Manual(values(), Env(), "  the menu froze  "), 1);
  const std::string sig = Signature("report", "the menu froze");
  EXPECT_EQ(screen.Text(), "Saved the problem report to " + Path("coding/.bench/report-") + sig +
                               ".md: GitHub CLI is not installed here — reply setup, then reply report to send it.\n");
  const std::string saved = core::ReadFile(Path("coding/.bench/report-" + sig + ".md")).value_or("");
  EXPECT_TRUE(saved.starts_with("# trelvik: the menu froze (" + sig + ")\n\nReported by hand with the `report` reply.\n\n"))
      << saved;

  issues->failure.reset();
  Screen later;
  EXPECT_EQ(Manual(values(), Env(), ""), 0);
  EXPECT_EQ(later.Text(), "Reported: https://github.com/Kelmora/Trel-Vik/issues/100\n");
  EXPECT_FALSE(core::Exists(Path("coding/.bench/report-" + sig + ".md")));
  EXPECT_EQ(issues->open[0].second, "trelvik: the menu froze (" + sig + ")");
  EXPECT_EQ(issues->bodies[0], saved.substr(saved.find("Reported by hand")));
}

TEST_F(ReportTest, AFlushStopsAtTheFirstReportGhCannotTake) {
  Write("coding/.bench/report-aaaaaaaa.md", "# trelvik: one (aaaaaaaa)\n\nbody one\n");
  Write("coding/.bench/report-bbbbbbbb.md", "no heading\n");
  issues->failure = Error(kNotSignedIn, "gh is not signed in");
  Screen screen;
  EXPECT_EQ(Manual(values(), Env(), ""), 1);
  EXPECT_EQ(issues->searches, 1) << "the second saved report is not tried";
  EXPECT_EQ(screen.Text(), "Saved the problem report to " + Path("coding/.bench/report-aaaaaaaa.md") +
                               ": GitHub CLI is not signed in — reply setup, then reply report to send it.\n");
  issues->failure.reset();
  EXPECT_EQ(Manual(values(), Env(), ""), 0);
  ASSERT_EQ(issues->open.size(), 2u);
  EXPECT_EQ(issues->open[1].second, "trelvik: saved problem report (bbbbbbbb)");
  EXPECT_EQ(issues->bodies[0], "body one\n");
}

TEST_F(ReportTest, ByHandWithoutText) {
  Screen screen;
  launcher::Env e = Env();
  EXPECT_EQ(Manual(values(), e, ""), 1);
  e.Interactive = true;
  std::vector<std::string> prompts;
  e.Read = [&](std::string_view prompt) -> std::optional<std::string> {
    prompts.emplace_back(prompt);
    return prompts.size() == 1 ? std::optional<std::string>("   ") : std::optional<std::string>("it hung");
  };
  EXPECT_EQ(Manual(values(), e, ""), 0);
  EXPECT_EQ(Manual(values(), e, ""), 0);
  e.DryRun = true;
  EXPECT_EQ(Manual(values(), e, "x y"), 0);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{
                                "Reply report and one line on what went wrong, for example: report the menu froze after go",
                                "Nothing was reported.",
                                "Reported: https://github.com/Kelmora/Trel-Vik/issues/100",
                                "Would report: trelvik: x y (" + Signature("report", "x y") + ")",
                            }));
  EXPECT_EQ(prompts, (std::vector<std::string>(2, "What went wrong? One line, or Enter to cancel")));
}

TEST_F(ReportTest, AnAutomaticReportWithoutALogUsesThePointerFolder) {
  const Error failure("  ");
  const Outcome o = File(values(), "", "background", &failure, "", false);
  EXPECT_TRUE(o.New);
  EXPECT_NE(issues->open[0].second.find("trelvik: unknown error ("), std::string::npos);
  EXPECT_EQ(issues->bodies[0].find("Last 40 lines"), std::string::npos);
  EXPECT_TRUE(core::Exists(Path("home/config/reports.md")));
}

TEST(RedactTest, Secrets) {
  trelvik::testing::ScopedEnv env;
  env.Set("HOME", "/Users/al").Set("SERVICE_key", "abcdef").Set("SHORT_TOKEN", "abcde").Set("LONG_SECRET", "xxabcdefxx");
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string ghp = "ghp_" + std::string(16, 'a');
  const Case cases[] = {
      {"authorization line", "Authorization: Bearer abc.def\nnext", "Authorization: [redacted]\nnext"},
      {"bearer elsewhere", "sent bearer abc+/x== then", "sent Bearer [redacted] then"},
      {"github classic", "t " + ghp + " x", "t [redacted] x"},
      {"github classic, upper case", "t GHP_" + std::string(16, 'a'), "t GHP_" + std::string(16, 'a')},
      {"github classic, too short", "t ghp_" + std::string(15, 'a'), "t ghp_" + std::string(15, 'a')},
      {"fine-grained", "github_pat_" + std::string(22, 'b'), "[redacted]"},
      {"anthropic", "sk-ant-api03-xyz", "[redacted]"},
      {"openai", "sk-" + std::string(20, 'c'), "[redacted]"},
      {"slack", "xoxb-123-abc", "[redacted]"},
      {"aws", "AKIA" + std::string(16, 'Z') + " done", "[redacted] done"},
      {"assignment keeps key and separator", "db_password =  \"p w\" rest", "db_password =  [redacted] rest"},
      {"query string", "?tokenizer=v1&x=2;y", "?tokenizer=[redacted]&x=2;y"},
      {"api key", "API-KEY: 'x y'", "API-KEY: [redacted]"},
      {"env value, longest first", "a xxabcdefxx b abcdef c abcde", "a [redacted] b [redacted] c abcde"},
      {"home folder", "/Users/al/x /USERS/AL/y /Users/alice/z", "~/x ~/y /Users/alice/z"},
      {"password in a URL", "fetch https://al:hunter22@git.example.com/r.git failed",
       "fetch https://al:[redacted]@git.example.com/r.git failed"},
      {"private key block", "key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\nend",
       "key:\n[redacted]\nend"},
      {"key block with a stray byte", "-----BEGIN PRIVATE KEY-----\nab\xff" "cd\n-----END PRIVATE KEY-----", "[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.out);
  }
}

TEST(NormaliseTest, Folds) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"uuid before digits", "id 123e4567-e89b-12d3-a456-426614174000 x", "id <id> x"},
      {"hex words", "defaced deface 0xFF utf8", "<hex> deface <hex> utfN"},
      {"path with its colon", "/tmp/a/b.md: no such file", "<path> no such file"},
      {"path in parentheses", "(/tmp/a) x", "(<path>) x"},
      {"network path", R"(\\srv\share|x))", "<path>|x)"},
      {"drive path", R"(C:\Users\x) y)", "<path> y"},
      {"home path", "~/x/y z", "<path> z"},
      {"spacing", "  a \t\n b  ", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalise(c.in), c.out);
  }
  EXPECT_EQ(Signature(" launch ", "open /a/1.md failed 12 times"), Signature("launch", "open /b/c.md  failed 3 times "));
  EXPECT_NE(Signature("launch", "x"), Signature("tray", "x"));
  EXPECT_EQ(Signature("launch", "x").size(), 8u);
}

TEST(TextsTest, Titles) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(Title(hundred, "abcd1234"), "trelvik: " + std::string(71, 'x') + "… (abcd1234)");
  EXPECT_EQ(Title(std::string(72, 'y'), "s"), "trelvik: " + std::string(72, 'y') + " (s)");
  EXPECT_EQ(Title(std::string(70, 'a') + "  tail of a long line", "s"), "trelvik: " + std::string(70, 'a') + "… (s)");
  std::string wide;
  for (int i = 0; i < 72; ++i) wide += "é";
  EXPECT_EQ(Title(wide, "s"), "trelvik: " + wide + " (s)");
  EXPECT_EQ(Title("  first\r\nsecond", "s"), "trelvik: first (s)");
}

class BodyTest : public trelvik::testing::TempDirTest {};

TEST_F(BodyTest, Sections) {
  std::string log;
  for (int i = 1; i <= 500; ++i) log += "line " + std::to_string(i) + "\n";
  Write("big/.bench/trelvik.log", log);
  Write("small/.bench/trelvik.log", "a\r\nb\nc\n\n");
  const std::string big = BuildBody(Path("big"), "launch", "one\ntwo\n", "", false, "s");
  EXPECT_TRUE(big.starts_with("trelvik hit an unexpected error and reported it itself.\n\n- Error: one two\n- Where: launch\n"));
  EXPECT_NE(big.find("\nFull error:\n\n````text\none\ntwo\n````\n"), std::string::npos);
  EXPECT_NE(big.find("\nLast 40 lines of `.bench/trelvik.log`:\n\n````text\nline 461\n"), std::string::npos);
  EXPECT_NE(big.find("line 500\n````\n"), std::string::npos);
  EXPECT_EQ(big.find("line 460\n"), std::string::npos);
  EXPECT_EQ(big.find("Trace:"), std::string::npos);
  EXPECT_NE(big.find("- Signature: s\n"), std::string::npos);

  const std::string small = BuildBody(Path("small"), "report", "single\n", "", true, "s");
  EXPECT_NE(small.find("Last 40 lines of `.bench/trelvik.log`:\n\n````text\na\nb\nc\n````\n"), std::string::npos);
  EXPECT_EQ(small.find("Full error"), std::string::npos);
  EXPECT_EQ(BuildBody("", "x", "e", " \n", false, "s").find("````"), std::string::npos);
}

// The tracker through a stand-in `gh` on PATH: it notes its arguments and,
// for a body file, the file's mode and text as `gh` found them, then prints
// what "gh-says" holds on standard output and "gh-err" on standard error
// and exits with the status in "gh-exit".
class GhIssuesTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Unset("TRELVIK_TEST").Set("TRELVIK_LOG_DIR", Path("logs")).Set("HOME", "/Users/al");
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
    Answer("", "", 0);
    Write("bin/gh",
          "#!/bin/sh\n"
          "printf '%s\\n' \"$*\" >> '" + Path("gh.calls") + "'\n"
          "prev=\n"
          "for a in \"$@\"; do\n"
          "  if [ \"$prev\" = --body-file ]; then\n"
          "    printf 'body %s %s\\n' \"$(stat -c %a \"$a\")\" \"$(cat \"$a\")\" >> '" + Path("gh.calls") + "'\n"
          "  fi\n"
          "  prev=$a\n"
          "done\n"
          "cat '" + Path("gh-says") + "'\n"
          "cat '" + Path("gh-err") + "' >&2\n"
          "exit $(cat '" + Path("gh-exit") + "')\n");
    ASSERT_EQ(::chmod(Path("bin/gh").c_str(), 0755), 0);
  }
  void Answer(const std::string& out, const std::string& err, int code) {
    Write("gh-says", out);
    Write("gh-err", err);
    Write("gh-exit", std::to_string(code));
  }
  std::string Calls() { return core::ReadFile(Path("gh.calls")).value_or(""); }
  // Body files left in the shared log folder.
  size_t Left() const {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Path("logs"), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  trelvik::testing::ScopedEnv env_;
  GhIssues gh;
};

TEST_F(GhIssuesTest, SearchFindsOnlyTheParenthesisedSignature) {
  struct Case {
    const char* name;
    std::string answer;
    std::string url;    // found
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"no open issue", "[]", "", ""},
      {"signature in words only", R"([{"url":"https://x/1","title":"trelvik: abcd1234 failed"}])", "", ""},
      {"first parenthesised one",
       R"j([{"url":"https://x/1","title":"abcd1234"},{"url":"https://x/2","title":"t (abcd1234)","n":1},)j"
       R"j({"url":"https://x/3","title":"u (abcd1234)"}])j",
       "https://x/2", ""},
      {"not a list", R"({"url":"https://x/1"})", "", "reading gh's answer: not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer, "", 0);
    const auto got = gh.Search("abcd1234", 4000ms);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error);
    if (got) {
      EXPECT_EQ(*got, c.url);
    }
  }
  const std::string calls = Calls();
  EXPECT_EQ(core::Split(calls, '\n')[0],
            "issue list --repo Kelmora/Trel-Vik --state open --search abcd1234 in:title --json url,title --limit 20");

  ::unlink(Path("gh.calls").c_str());
  const auto late = gh.Search("abcd1234", 0ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kNoAnswer));
  EXPECT_EQ(Calls(), "") << "nothing runs without time left";
}

TEST_F(GhIssuesTest, BodiesGoThroughPrivateFilesThatNeverStay) {
  Answer("Creating issue in Kelmora/Trel-Vik\n\n  https://github.com/Kelmora/Trel-Vik/issues/5  \n", "", 0);
  const auto url = gh.Create("trelvik: x (abcd1234)", "the body", 10s);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://github.com/Kelmora/Trel-Vik/issues/5");
  EXPECT_EQ(Left(), 0u);

  ASSERT_TRUE(gh.Comment("https://github.com/Kelmora/Trel-Vik/issues/5", "again", 10s));
  EXPECT_EQ(Left(), 0u);

  Answer("", "HTTP 502: upstream said no to ghp_" + std::string(20, 'a'), 1);
  const auto failed = gh.Create("t", "third", 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "HTTP 502: upstream said no to [redacted]");
  EXPECT_EQ(Left(), 0u) << "removed also when gh fails";

  Answer("done\n", "", 0);
  const auto unsaid = gh.Create("t", "fourth", 10s);
  ASSERT_FALSE(unsaid);
  EXPECT_EQ(unsaid.error().message, "gh did not say where the issue is");

  const std::string calls = Calls();
  const auto lines = core::Split(calls, '\n');
  ASSERT_GE(lines.size(), 8u) << calls;
  EXPECT_TRUE(lines[0].starts_with("issue create --repo Kelmora/Trel-Vik --title trelvik: x (abcd1234) --body-file " +
                                   Path("logs/report-")))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(".md")) << lines[0];
  EXPECT_EQ(lines[1], "body 600 the body");
  EXPECT_TRUE(lines[2].starts_with("issue comment https://github.com/Kelmora/Trel-Vik/issues/5 --body-file " +
                                   Path("logs/report-")))
      << lines[2];
  EXPECT_EQ(lines[3], "body 600 again");
  EXPECT_EQ(lines[5], "body 600 third");
}

TEST(ClassifyTest, HowAFailedGhRunIsTold) {
  trelvik::testing::ScopedEnv env("HOME", "/Users/al");
  struct Case {
    const char* name;
    int code;
    std::string err;
    bool timed_out;
    const ErrorKind* kind;  // nullptr: a plain error
    std::string text;       // "" for success
  };
  const Case cases[] = {
      {"success", 0, "warning on stderr", false, nullptr, ""},
      {"timed out after success", 0, "", true, &kNoAnswer, "GitHub did not answer in time"},
      {"timed out with a code", 1, "boom", true, &kNoAnswer, "GitHub did not answer in time"},
      {"not installed", 127, "", false, &kNotInstalled, "gh is not installed"},
      {"status 4 without text", 4, "", false, &kNotSignedIn, "gh is not signed in"},
      {"asks for gh auth login", 1, "To get started with GitHub CLI, please run:  gh auth login", false, &kNotSignedIn,
       "gh is not signed in"},
      {"not logged in, any case", 2, "You are Not Logged In to any hosts", false, &kNotSignedIn, "gh is not signed in"},
      {"error text redacted", 1, "open /Users/al/x: token ghp_" + std::string(20, 'b'), false, nullptr,
       "open ~/x: token [redacted]"},
      {"no text", 2, "", false, nullptr, "gh exited 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = Classify(c.code, c.err, c.timed_out);
    EXPECT_EQ(st ? std::string() : st.error().message, c.text);
    if (!st && c.kind != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.kind));
    }
  }
}

// The values a command builds tell time by its context's clock: a repeat's
// comment is stamped with it.
TEST(ReportValuesTest, TheRepeatIsStampedByTheClockOfTheCommand) {
  trelvik::testing::TestClock clock(trelvik::testing::At("2027-03-04T05:06:07Z"));
  const context::Context ctx{.clock = clock};
  const std::string body = AgainBody(Defaults(ctx), "abcd1234");
  EXPECT_TRUE(body.ends_with(", at " + benchfile::Stamp(clock.Now()) + ".")) << body;
}

}  // namespace
}  // namespace trelvik::report
