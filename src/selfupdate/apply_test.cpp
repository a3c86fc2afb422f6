/*
 * Exercises the self-update path from a published release to a rollback: the SHA256SUMS listing
 * and staged record parsers, Stage, DiscardStaleStage, ApplyStaged, BannerLine, SweepTrash and
 * Rollback. Each test works in folders of testing::Fixture, where the running program is
 * bin/trelvik, the stage lives in stage/ and ApplyTest's config puts the release record under
 * coding/.bench. The fixture's values, release source and refuse field stand in for the install,
 * the download and the signature check. Threads run two applies at once, or a rollback against a
 * held apply.lock, to prove the lock serialises them. Results are read back as file contents,
 * record fields, log text and screen lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/flock.hpp"
#include "launcher/launcher.hpp"
#include "menu/screen_testing.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/test_selfupdate.hpp"

namespace trelvik::selfupdate {
namespace {

using menu::testing::Screen;

class StageTest : public testing::Fixture {};

// An upper-case hash is lowered and the binary marker * is dropped, and CRLF endings are accepted.
// The 63-character, non-hex and three-field lines, the comment and the blank line give nothing. Of
// the two SHA256SUMS lines only the e line, with two spaces before the name, is kept.
TEST_F(StageTest, SumsListing) {
  const std::string upper(64, 'A');
  const std::string text = upper + "  *trelvik-darwin-arm64\r\n" + std::string(64, 'b') + " SHA256SUMS\r\n" +
                           std::string(63, 'c') + "  short\n" + std::string(63, 'c') + "g  nothex\n" +
                           std::string(64, 'd') + "  three fields\n# comment\n\n" + std::string(64, 'e') +
                           "  SHA256SUMS\n";
  const auto sums = ParseSums(text);
  EXPECT_EQ(sums, (std::map<std::string, std::string>{{"trelvik-darwin-arm64", std::string(64, 'a')},
                                                      {"SHA256SUMS", std::string(64, 'e')}}));
}

TEST_F(StageTest, StagedRecordValidity) {
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"valid", "Version: v2\nSHA: " + sha + "\nAsset: trelvik-x\nApps: A.app; B.app\nApps: C.app\n", true},
      {"short SHA", "Version: v2\nSHA: " + sha.substr(1) + "\nAsset: trelvik-x\n", false},
      {"empty version", "Version: \nSHA: " + sha + "\nAsset: trelvik-x\n", false},
      {"foreign asset", "Version: v2\nSHA: " + sha + "\nAsset: other\n", false},
      {"asset with a slash", "Version: v2\nSHA: " + sha + "\nAsset: trelvik-../x\n", false},
      {"app with a slash", "Version: v2\nSHA: " + sha + "\nAsset: trelvik-x\nApps: ../A.app\n", false},
      {"app named .app", "Version: v2\nSHA: " + sha + "\nAsset: trelvik-x\nApps: .app\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("stage/staged.md", c.text);
    EXPECT_EQ(ReadStaged(Path("stage")).has_value(), c.valid);
  }
  // When Version repeats, the last one is kept. The upper-case SHA comes back lower-case, Path is
  // the stage folder joined with the asset, and Apps gathers names split on semicolons across both
  // lines.
  Write("stage/staged.md", "Version: v1\nVersion: v2\nSHA: " + core::AsciiUpper(sha) +
                               "\nAsset: trelvik-x\nApps: A.app; B.app\nApps: C.app\n");
  const auto s = ReadStaged(Path("stage"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "v2");
  EXPECT_EQ(s->SHA, sha);
  EXPECT_EQ(s->Path, Path("stage/trelvik-x"));
  EXPECT_EQ(s->Apps, (std::vector<std::string>{"A.app", "B.app", "C.app"}));
}

TEST_F(StageTest, StagingPlacesTheProgramAndItsRecordOnce) {
  source->Publish("trelvik-v2.0.0", {{AssetName(), "new program\n"}});
  const Release& r = source->list[0];
  // Staging the same release twice must succeed both times and leave one result.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(Stage(values, *source, Path("stage"), r, *r.Find(AssetName()), *r.Find("SHA256SUMS")));
  const auto s = ReadStaged(Path("stage"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "trelvik-v2.0.0");
  EXPECT_EQ(s->SHA, core::Sha256Hex("new program\n"));
  EXPECT_TRUE(s->Apps.empty());
  EXPECT_EQ(Read("stage/staged.md").find("Apps"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Path("stage"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the record and the program remain, so the download working files were cleaned up, and the
  // program is made executable.
  EXPECT_EQ(names, (std::vector<std::string>{"staged.md", AssetName()}));
  struct stat st{};
  ASSERT_EQ(::stat(s->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StageTest, ATamperedAssetIsRefusedAndTheWaitingReleaseStays) {
  StageDirect("trelvik-v1.5.0", "earlier release\n");
  const std::string before = Read("stage/staged.md");
  // The published SHA256SUMS describes other content than the asset served, so the checksum check
  // must refuse it. The earlier stage and its program stay untouched, and the .download files are
  // removed.
  source->Publish("trelvik-v2.0.0", {{AssetName(), "tampered\n"}}, false, {{AssetName(), "what was published\n"}});
  const Release& r = source->list[0];
  const Status st = Stage(values, *source, Path("stage"), r, *r.Find(AssetName()), *r.Find("SHA256SUMS"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRefused(st.error()));
  EXPECT_EQ(st.error().message, AssetName() + " does not match SHA256SUMS (got " + core::Sha256Hex("tampered\n") +
                                    ", want " + core::Sha256Hex("what was published\n") + ")");
  EXPECT_EQ(Read("stage/staged.md"), before);
  EXPECT_EQ(Read("stage/" + AssetName()), "earlier release\n");
  EXPECT_FALSE(core::Exists(Path("stage/trelvik.download")));
  EXPECT_FALSE(core::Exists(Path("stage/SHA256SUMS.download")));
}

TEST_F(StageTest, StagingFailures) {
  source->Publish("trelvik-v2.0.0", {{AssetName(), "signed by somebody\n"}, {"other", "x"}});
  // Setting refuse to the asset's content makes the fixture's verifier reject it as signed by
  // someone else. That is a refusal, while a missing SHA256SUMS line is an ordinary error.
  refuse = "signed by somebody\n";
  const Release& r = source->list[0];
  const Status signer = Stage(values, *source, Path("stage"), r, *r.Find(AssetName()), *r.Find("SHA256SUMS"));
  ASSERT_FALSE(signer);
  EXPECT_TRUE(IsRefused(signer.error()));
  EXPECT_EQ(signer.error().message, AssetName() + " was refused: it is signed by \"Somebody\", not Kelmora");

  const Status unlisted = Stage(values, *source, Path("stage"), r, {"trelvik-unlisted", "", 0}, *r.Find("SHA256SUMS"));
  ASSERT_FALSE(unlisted);
  EXPECT_FALSE(IsRefused(unlisted.error()));
  EXPECT_EQ(unlisted.error().message, "SHA256SUMS has no line for trelvik-unlisted");

  const Status nosums = Stage(values, *source, Path("stage"), r, *r.Find(AssetName()), {"missing", "", 0});
  ASSERT_FALSE(nosums);
  EXPECT_EQ(nosums.error().message, "downloading SHA256SUMS: no such file (test)");
}

TEST_F(StageTest, ClearingKeepsTheLockAndDownloads) {
  StageDirect("trelvik-v2.0.0", "x");
  Write("stage/check.lock", "");
  Write("stage/trelvik.download", "");
  Write("stage/apps/Trelvik.app/Contents/x", "");
  // A stage newer than the given running version stays. One equal to it is cleared with its
  // program and apps folder, but check.lock and download files survive.
  DiscardStaleStage(Path("stage"), "trelvik-v1.0.0");
  EXPECT_TRUE(ReadStaged(Path("stage"))) << "still newer than the running version";
  DiscardStaleStage(Path("stage"), "trelvik-v2.0.0");
  EXPECT_FALSE(ReadStaged(Path("stage")));
  EXPECT_FALSE(core::Exists(Path("stage/" + AssetName())));
  EXPECT_FALSE(core::Exists(Path("stage/apps")));
  EXPECT_TRUE(core::Exists(Path("stage/check.lock")));
  EXPECT_TRUE(core::Exists(Path("stage/trelvik.download")));
}

// SetUp writes a config whose CodingFolder is where the release record and launcher log are kept.
// Reexecs reads what the fixture noted for each restart, and Env(true) asks Rollback for a dry
// run.
class ApplyTest : public testing::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    Write("config/trelvik.md", "CodingFolder: " + Coding() + "\n");
  }
  std::string Reexecs() const { return core::ReadFile(Path("record/reexec.log")).value_or(""); }
  launcher::Env Env(bool dry = false) const {
    launcher::Env e;
    e.DevRoot = Coding();
    e.DryRun = dry;
    return e;
  }
};

TEST_F(ApplyTest, SwapsInRecordsAndRestarts) {
  StageDirect("trelvik-v2.0.0", "new program\n");
  const std::string note = ApplyStaged(values);
  EXPECT_EQ(note, "trelvik updated to trelvik-v2.0.0 (was trelvik-v1.0.0) — reply rollback to go back");
  EXPECT_EQ(Read("bin/trelvik"), "new program\n");
  EXPECT_EQ(Read("bin/trelvik.old"), "old program\n");
  EXPECT_FALSE(ReadStaged(Path("stage")));
  const Record rec = ReadRecord(Path("coding/.bench/trelvik.md"));
  EXPECT_EQ(rec.at("current"), "trelvik-v2.0.0");
  EXPECT_EQ(rec.at("previous"), "trelvik-v1.0.0");
  EXPECT_EQ(rec.at("skip"), "");
  EXPECT_NE(Reexecs().find(exe), std::string::npos);
  EXPECT_NE(Log().find("update: trelvik-v2.0.0 swapped in (was trelvik-v1.0.0)"), std::string::npos);
  // Only the new program and the previous copy stay, so no .new- working file is left after a
  // successful swap.
  for (const auto& e : std::filesystem::directory_iterator(Path("bin")))
    EXPECT_TRUE(e.path().filename() == "trelvik" || e.path().filename() == "trelvik.old") << e.path();
}

TEST_F(ApplyTest, TwoLaunchersApplyingOneStageAtOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Write("bin/trelvik", "old program\n");
    ::unlink((exe + ".old").c_str());
    StageDirect("trelvik-v2.0.0", "new program\n");
    std::string notes[2];
    // Both launchers pass the first stage check, but only the one holding apply.lock first swaps.
    // The other reads the stage again under the lock, finds it cleared and returns an empty note.
    // Without that reread it would move the new program over trelvik.old. Five rounds give the
    // threads more chances to overlap.
    std::thread a([&] { notes[0] = ApplyStaged(values); });
    std::thread b([&] { notes[1] = ApplyStaged(values); });
    a.join();
    b.join();
    EXPECT_EQ(notes[0].empty() + notes[1].empty(), 1) << notes[0] << " | " << notes[1];
    EXPECT_EQ(Read("bin/trelvik"), "new program\n");
    EXPECT_EQ(Read("bin/trelvik.old"), "old program\n") << "the rollback copy survives";
  }
}

TEST_F(ApplyTest, WhatALaunchDoesWithAStage) {
  {
    // The environment note means this process is the restarted one. It is returned and unset, and
    // the stage is not touched.
    trelvik::testing::ScopedEnv env("TRELVIK_UPDATED_NOTE", "handed over");
    StageDirect("trelvik-v2.0.0", "new program\n");
    EXPECT_EQ(ApplyStaged(values), "handed over");
    EXPECT_EQ(std::getenv("TRELVIK_UPDATED_NOTE"), nullptr);
    EXPECT_TRUE(ReadStaged(Path("stage"))) << "a restarted program never applies again";
  }
  // A running version that does not parse stops the apply before the lock, leaving the stage. An
  // equal version gets past it and clears the stage without swapping.
  values.running = "development";
  EXPECT_EQ(ApplyStaged(values), "");
  EXPECT_TRUE(ReadStaged(Path("stage"))) << "a development build leaves the stage alone";

  values.running = "trelvik-v2.0.0";
  EXPECT_EQ(ApplyStaged(values), "");
  EXPECT_FALSE(ReadStaged(Path("stage"))) << "a stage that is not newer is cleared";
  EXPECT_EQ(Read("bin/trelvik"), "old program\n");
  EXPECT_EQ(Reexecs(), "");
}

TEST_F(ApplyTest, RefusalsAreDiscardedWithANote) {
  struct Case {
    const char* name;
    std::string program;     // the running program's path, relative
    std::string asset;       // the staged asset
    std::string content;     // what the staging folder holds
    std::string recorded;    // the content the record's SHA describes
    std::string why;
  };
  // Each row reaches a different refusal in ApplyStaged: a checksum mismatch inside SwapIn, a
  // package asset for a bare install, and a bare asset where bundleOf finds a bundle. Every
  // refusal clears the stage, leaves the program and writes no .old copy.
  const Case cases[] = {
      {"changed after download", "bin/trelvik", AssetName(), "changed\n", "new program\n",
       "its checksum changed after it was downloaded"},
      {"package for a bare install", "bin/trelvik", "trelvik-macos.pkg", "pkg", "pkg",
       "trelvik-macos.pkg does not fit this install"},
      {"bare program for a bundle install", "Apps/Trelvik.app/Contents/MacOS/trelvik", AssetName(), "p", "p",
       AssetName() + " does not fit this install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exe = Write(c.program, "old program\n");
    Write("stage/" + c.asset, c.content);
    ASSERT_TRUE(WriteStaged(values, Path("stage"), {.Version = "trelvik-v2.0.0", .SHA = core::Sha256Hex(c.recorded), .Asset = c.asset}));
    EXPECT_EQ(ApplyStaged(values), "A downloaded trelvik trelvik-v2.0.0 failed its check (" + c.why +
                                 ") and was removed; this bench stays on trelvik-v1.0.0.");
    EXPECT_FALSE(ReadStaged(Path("stage")));
    EXPECT_EQ(core::ReadFile(exe).value_or(""), "old program\n");
    EXPECT_FALSE(core::Exists(exe + ".old"));
  }
  for (const auto& e : std::filesystem::directory_iterator(Path("bin")))
    EXPECT_EQ(e.path().filename(), "trelvik") << "no working file stays behind";
}

TEST_F(ApplyTest, AFolderTheAccountCannotWriteKeepsTheStage) {
  StageDirect("trelvik-v2.0.0", "new program\n");
  // An unwritable target changes the banner to the installer advice, and ApplyStaged then leaves
  // the stage for the installer route. Restoring CanWrite brings back the plain banner.
  values.writable = [](const std::string&) { return false; };
  EXPECT_EQ(BannerLine(values),
            "trelvik trelvik-v2.0.0 is ready, but this account cannot replace the installed copy — reply update; the "
            "installer asks for an administrator once");
  EXPECT_EQ(ApplyStaged(values), "");
  EXPECT_TRUE(ReadStaged(Path("stage")));
  values.writable = CanWrite;
  EXPECT_EQ(BannerLine(values), "trelvik trelvik-v2.0.0 is ready; it takes over at your next launch");
}

TEST_F(ApplyTest, AnUnremovableOldFileIsMovedAsideAndSweptLater) {
  // A read-only trelvik.old folder with a subfolder cannot be removed, so MoveAside renames it to
  // a .trelvik-trash- entry instead. The trash gets write permission back so SweepTrash can delete
  // it. Root can remove the folder outright, so the count of one is checked only for other
  // accounts.
  ASSERT_TRUE(core::MakeDirs(Path("bin/trelvik.old/locked")));
  ASSERT_EQ(::chmod(Path("bin/trelvik.old").c_str(), 0555), 0);
  StageDirect("trelvik-v2.0.0", "new program\n");
  ASSERT_FALSE(ApplyStaged(values).empty());
  ASSERT_EQ(::chmod(Path("bin").c_str(), 0755), 0);
  int trash = 0;
  for (const auto& e : std::filesystem::directory_iterator(Path("bin"))) {
    if (e.path().filename().string().starts_with(".trelvik-trash-")) {
      ++trash;
      ::chmod(e.path().c_str(), 0755);
    }
  }
  if (::geteuid() != 0) {
    EXPECT_EQ(trash, 1);
  }
  SweepTrash(Path("bin"));
  for (const auto& e : std::filesystem::directory_iterator(Path("bin")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".trelvik-trash-"));
}

// Leftovers of swaps and trades cut short (a kill, a power cut) beside the
// program, and files of other shapes and owners that only look like them.
TEST_F(ApplyTest, AnApplyAndARollbackSweepOnlyTheirOwnLeftovers) {
  struct Case {
    const char* what;
    bool apply;  // an apply; otherwise a rollback
  };
  for (const Case& c : {Case{"an apply", true}, Case{"a rollback", false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("bin"));
    Write("bin/trelvik", "old program\n");
    Write("bin/trelvik.old", "earlier\n");
    // These four have the leftover shapes and must go. The content-filled hold is unlinked because
    // trelvik.old already exists, and the empty hold and the bare .rollback name are always
    // unlinked.
    Write("bin/trelvik.new-Ab12Cd", "half a program");
    Write("bin/trelvik.rollback-Zz9Yy8", "a program a trade held");
    Write("bin/trelvik.rollback-Qq1Ww2", "");
    Write("bin/trelvik.rollback", "the old hold name");
    // Not of these shapes, or not a file.
    Write("bin/trelvik.new-Ab12C", "keep");
    Write("bin/trelvik.new-Ab12Cd.bak", "keep");
    Write("bin/trelvik.newer", "keep");
    Write("bin/other.new-Ab12Cd", "keep");
    // The folder and the symlink have a leftover shape but are not regular files, so
    // SweepLeftovers keeps them.
    ASSERT_TRUE(core::MakeDirs(Path("bin/trelvik.new-Folder/inside")).has_value());
    ASSERT_EQ(::symlink("trelvik.old", Path("bin/trelvik.rollback-Link01").c_str()), 0);
    // Another account's file of our shape (only root can make one).
    const std::string theirs = Write("bin/trelvik.new-Theirs", "keep");
    // chown to another uid only works as root. When it does, the owner check must keep the file,
    // so it joins the wanted list.
    const bool other_owner = ::chown(theirs.c_str(), 65534, 65534) == 0;
    if (c.apply) {
      StageDirect("trelvik-v2.0.0", "new program\n");
      ASSERT_FALSE(ApplyStaged(values).empty());
    } else {
      Screen screen;
      ASSERT_EQ(Rollback(values, Env()), 0) << screen.Text();
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(Path("bin"))) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {"other.new-Ab12Cd",       "trelvik",          "trelvik.new-Ab12C",
                                     "trelvik.new-Ab12Cd.bak", "trelvik.new-Folder", "trelvik.newer",
                                     "trelvik.old",            "trelvik.rollback-Link01"};
    if (other_owner) want.push_back("trelvik.new-Theirs");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
}

// With no trelvik.old, SweepLeftovers renames the hold to it first, and the rollback then trades
// it back into place. The new program ends up running and the earlier one becomes the previous
// copy.
TEST_F(ApplyTest, ATradeCutShortBeforeItKeptTheProgramItTookOutIsKeptByTheNextRollback) {
  // A rollback from version 2 put version 1 in place and was killed before
  // its hold of version 2 became the previous copy.
  Write("bin/trelvik", "earlier\n");
  Write("bin/trelvik.rollback-Ab12Cd", "new program\n");
  Screen screen;
  ASSERT_EQ(Rollback(values, Env()), 0) << screen.Text();
  EXPECT_EQ(Read("bin/trelvik"), "new program\n");
  EXPECT_EQ(Read("bin/trelvik.old"), "earlier\n");
  EXPECT_FALSE(core::Exists(Path("bin/trelvik.rollback-Ab12Cd")));
}

class RollbackTest : public ApplyTest {};

TEST_F(RollbackTest, RollbackAndBackAgain) {
  StageDirect("trelvik-v2.0.0", "new program\n");
  ASSERT_FALSE(ApplyStaged(values).empty());
  // The next launch runs the new release; the person goes back.
  values.running = "trelvik-v2.0.0";
  {
    Screen screen;
    // The dry run prints only its Would line and changes nothing; the real rollback that follows
    // prints the takeover line. The record then marks v2 as skipped, so the update check does not
    // offer it again until something newer appears.
    EXPECT_EQ(Rollback(values, Env(true)), 0);
    EXPECT_EQ(Rollback(values, Env()), 0);
    EXPECT_EQ(screen.Lines(),
              (std::vector<std::string>{
                  "Would switch back from trelvik-v2.0.0 to trelvik-v1.0.0.",
                  "trelvik-v1.0.0 takes over at your next launch. trelvik-v2.0.0 is kept beside it and skipped until a "
                  "newer release comes out; reply rollback again to return to it.",
              }));
  }
  EXPECT_EQ(Read("bin/trelvik"), "old program\n");
  EXPECT_EQ(Read("bin/trelvik.old"), "new program\n");
  Record rec = ReadRecord(Path("coding/.bench/trelvik.md"));
  EXPECT_EQ(rec.at("current"), "trelvik-v1.0.0");
  EXPECT_EQ(rec.at("previous"), "trelvik-v2.0.0");
  EXPECT_EQ(rec.at("skip"), "trelvik-v2.0.0");
  EXPECT_NE(Log().find("rollback: trelvik-v1.0.0 back in place of trelvik-v2.0.0"), std::string::npos);

  // After the next launch the earlier release runs; rolling back again
  // returns to the newer one and skips nothing.
  values.running = "trelvik-v1.0.0";
  {
    Screen screen;
    // Rolling back from v1 returns to v2, the previous copy named in the record, and clears the
    // skip because the person chose v2 again.
    EXPECT_EQ(Rollback(values, Env()), 0);
    EXPECT_EQ(screen.Text(), "trelvik-v2.0.0 takes over at your next launch; reply rollback again to return to trelvik-v1.0.0.\n");
  }
  EXPECT_EQ(Read("bin/trelvik"), "new program\n");
  EXPECT_EQ(Read("bin/trelvik.old"), "old program\n");
  rec = ReadRecord(Path("coding/.bench/trelvik.md"));
  EXPECT_EQ(rec.at("skip"), "");
  EXPECT_EQ(rec.at("current"), "trelvik-v2.0.0");
}

TEST_F(RollbackTest, ADryRunLeavesTheLeftoversBesideTheProgram) {
  Write("bin/trelvik.old", "earlier\n");
  Write("bin/trelvik.new-Ab12Cd", "half a program");
  Write("bin/trelvik.rollback", "the old hold name");
  Screen screen;
  // A dry run prints what it would do without sweeping, so the leftover files must still exist.
  EXPECT_EQ(Rollback(values, Env(true)), 0);
  EXPECT_EQ(screen.Text(), "Would switch back from trelvik-v1.0.0 to the previous trelvik.\n");
  for (const char* name : {"bin/trelvik.new-Ab12Cd", "bin/trelvik.rollback"}) EXPECT_TRUE(core::Exists(Path(name))) << name;
}

TEST_F(RollbackTest, WithoutARecordAndWithStages) {
  Write("bin/trelvik.old", "earlier\n");
  Write("bin/trelvik.rollback", "leftover\n");
  StageDirect("trelvik-v1.0.0", "same as running\n");
  Screen screen;
  EXPECT_EQ(Rollback(values, Env()), 0);
  // With no record the previous copy has no version, so the text says "the previous trelvik" and
  // the running version is skipped. A stage equal to it is cleared, while a newer stage survives a
  // second rollback.
  EXPECT_EQ(screen.Text(),
            "The previous trelvik takes over at your next launch. trelvik-v1.0.0 is kept beside it and skipped until a "
            "newer release comes out; reply rollback again to return to it.\n");
  EXPECT_EQ(Read("bin/trelvik"), "earlier\n");
  const Record rec = ReadRecord(Path("coding/.bench/trelvik.md"));
  EXPECT_EQ(rec.at("current"), "");
  EXPECT_EQ(rec.at("skip"), "trelvik-v1.0.0");
  EXPECT_FALSE(ReadStaged(Path("stage"))) << "a stage not newer than the release left is cleared";

  StageDirect("trelvik-v3.0.0", "newer\n");
  EXPECT_EQ(Rollback(values, Env()), 0);
  EXPECT_TRUE(ReadStaged(Path("stage"))) << "a newer stage stays";
}

TEST_F(RollbackTest, Refusals) {
  Screen screen;
  // The setups stack. First there is no trelvik.old. Then an old copy exists but the folder is
  // unwritable. Then the program's path cannot be found. Each returns 1, prints its own line and
  // leaves the program as it was.
  EXPECT_EQ(Rollback(values, Env()), 1);
  Write("bin/trelvik.old", "earlier\n");
  values.writable = [](const std::string&) { return false; };
  EXPECT_EQ(Rollback(values, Env()), 1);
  values.exePath = []() -> Result<std::string> { return Fail("cannot find executable path"); };
  EXPECT_EQ(Rollback(values, Env()), 1);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{
                                "There is no earlier trelvik on this bench to go back to; trelvik-v1.0.0 is the only one "
                                "installed.",
                                "trelvik cannot switch back: this account cannot change " + Path("bin") +
                                    ", where it is installed.",
                                "Could not find the running trelvik: cannot find executable path",
                            }));
  EXPECT_EQ(Read("bin/trelvik"), "old program\n");
}

TEST_F(RollbackTest, ARollbackWaitsForASwapInProgress) {
  Write("bin/trelvik.old", "earlier\n");
  // Holding apply.lock here plays a swap in progress. Rollback waits on the same lock, so after
  // 300 ms nothing has moved, and releasing it lets the trade finish.
  auto swap = core::FileLock::Acquire(Path("stage/apply.lock"));
  ASSERT_TRUE(swap);
  Screen screen;
  int status = -1;
  std::thread rollback([&] { status = Rollback(values, Env()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Read("bin/trelvik"), "old program\n") << "nothing moves while the swap holds the stage";
  EXPECT_EQ(Read("bin/trelvik.old"), "earlier\n");
  swap->Release();
  rollback.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Read("bin/trelvik"), "earlier\n");
  EXPECT_EQ(Read("bin/trelvik.old"), "old program\n");
}

TEST_F(RollbackTest, ARecordThatCannotBeWrittenIsSaid) {
  Write("bin/trelvik.old", "earlier\n");
  // A folder with a file in it at the record's path makes the record write fail. The rollback
  // returns 1 and says so, but the files have already been traded.
  Write("coding/.bench/trelvik.md/in-the-way", "");
  Screen screen;
  EXPECT_EQ(Rollback(values, Env()), 1);
  const std::string text = screen.Text();
  EXPECT_TRUE(text.starts_with("The previous trelvik takes over at your next launch, but trelvik could not write its "
                               "release record ("))
      << text;
  EXPECT_NE(text.find("), so trelvik-v1.0.0 is not skipped by the update check.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("skipped until"), std::string::npos);
  EXPECT_EQ(Read("bin/trelvik"), "earlier\n") << "the swap itself is done";
}

}  // namespace
}  // namespace trelvik::selfupdate
