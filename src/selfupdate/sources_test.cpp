/*
 * Tests of the self-update sources and of the signer rule. The signer rule is fed canned check
 * answers; the Chain runs over two FolderSources; a Site and GitHub read fixture files written
 * into the test's folder through test environment switches. Together they pin down which tags are
 * listed, when a store manifest is refused, which asset names survive, and that unsafe download
 * names are refused before any fetch is recorded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/test_selfupdate.hpp"
#include "sigcheck/sigcheck.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::selfupdate {
namespace {

// ---- The signer rule of a bare program ----

TEST(SignerRule, UnsignedAndTheMakersProgramsPassAndEveryOtherAnswerIsTheRefusal) {
  // Each case pairs a canned signature check with the exact refusal message expected. An empty
  // refusal means the program must be accepted.
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string&)> check;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"not signed", [](const std::string&) -> Result<std::string> { return Fail(Error(sigcheck::kNotSigned, "x")); },
       ""},
      {"not signed, inside a wrapping error",
       [](const std::string&) -> Result<std::string> {
         // The not-signed code must still be recognised after the error has been wrapped with
         // context, so the policy reads the code, not the outermost message.
         return Fail(Error(sigcheck::kNotSigned, "not signed").Wrapped("checking /a/trelvik"));
       },
       ""},
      {"the maker's certificate",
       [](const std::string&) -> Result<std::string> {
         // A certificate naming the maker passes. Any other certificate text is refused, and the
         // refusal quotes it with its inner quotes escaped.
         return std::string("Developer ID Application: Kelmora Ltd (K3LM0RA7TV)");
       },
       ""},
      {"another company",
       [](const std::string&) -> Result<std::string> { return std::string("Developer ID Application: Other \"Co\""); },
       "it is signed by \"Developer ID Application: Other \\\"Co\\\"\", not Kelmora"},
      {"codesign's refusal, unchanged",
       [](const std::string&) -> Result<std::string> {
         return Fail("codesign does not accept the signature: invalid signature");
       },
       "codesign does not accept the signature: invalid signature"},
  };
  for (const Case& c : cases) {
    std::string asked;
    // The check is wrapped so the test can record which path the policy handed it.
    const Status got = SignaturePolicy("/a/trelvik", [&](const std::string& exe) {
      asked = exe;
      return c.check(exe);
    });
    EXPECT_EQ(asked, "/a/trelvik") << c.name;
    // An accepted program is mapped to the empty string so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().message, c.refusal) << c.name;
  }
}

// ---- The chain ----

class ChainTest : public trelvik::testing::TempDirTest {};

// The first member answers with an empty list, and the lists counter shows the second member is
// never consulted.
TEST_F(ChainTest, TheFirstAnswerCountsEvenWhenEmptyAndEveryFailureIsNamed) {
  auto store = std::make_shared<testing::FolderSource>("store.test", Path("store"));
  auto github = std::make_shared<testing::FolderSource>("GitHub Releases", Path("github"));
  github->Publish("trelvik-v2.0.0", {{"a", "a\n"}});
  const Chain chain(std::vector<SourcePtr>{store, github});
  const auto empty = chain.Releases();
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(github->lists, 0) << "the second member is not asked";

  store->failure = "offline";
  github->failure = "rate limited";
  const auto none = chain.Releases();
  ASSERT_FALSE(none.has_value());
  // The failures appear in member order, each under its source's Name().
  EXPECT_EQ(none.error().message, "store.test: offline; GitHub Releases: rate limited");

  // A chain with no members refuses downloads outright instead of failing inside a member.
  const Status download = Chain(std::vector<SourcePtr>{}).Download({.Tag = "trelvik-v2.0.0"}, {.Name = "a"}, Path("a"));
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().message, "no release source");
}

// ---- The release store and GitHub Releases, from the fixture files ----

class StoreTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The switches point the store and GitHub reads at this test's site, github and record
    // folders. Clearing TRELVIK_TEST_FAIL keeps a failure set elsewhere from leaking into these
    // tests.
    env_.Set("TRELVIK_TEST", "1")
        .Set("TRELVIK_TEST_SITE", Path("site"))
        .Set("TRELVIK_TEST_RELEASES", Path("github"))
        .Set("TRELVIK_TEST_RECORD", Path("record"))
        .Unset("TRELVIK_TEST_FAIL");
  }
  Site store_{"https://store.test"};
  trelvik::testing::ScopedEnv env_;
};

TEST_F(StoreTest, OnlyTagsOfThisProgramAreListed) {
  Write(
      "site/index.json",
      R"({"releases": [{"tag": "trelvik-v1.0.0", "prerelease": false}, {"tag": "trelvik-V1.1.0", "prerelease": false},)"
      R"( {"tag": "other-v3.0.0", "prerelease": false}, {"tag": "trelvik-v2.0.0-rc.1", "prerelease": true}]})");
  Write("github/releases.json",
        R"([{"tag_name": "v1.2.0", "prerelease": false, "draft": false, "assets": []},)"
        R"( {"tag_name": "trelvik-v1.0.0", "prerelease": false, "draft": true,)"
        R"(  "assets": [{"name": "trelvik-linux-amd64", "browser_download_url": "https://dl/x", "size": 3}]},)"
        R"( {"tag_name": "trelvik-V1.1.0", "prerelease": false, "draft": false, "assets": []}])");
  const auto fromStore = store_.Releases();
  ASSERT_TRUE(fromStore.has_value()) << fromStore.error().message;
  // Of the four store entries, the capital-V tag and the other program's tag are dropped, and
  // order is kept.
  ASSERT_EQ(fromStore->size(), 2u);
  EXPECT_EQ((*fromStore)[0].Tag, "trelvik-v1.0.0");
  EXPECT_EQ((*fromStore)[1].Tag, "trelvik-v2.0.0-rc.1");
  EXPECT_TRUE((*fromStore)[1].Prerelease);

  const auto fromGitHub = GitHub(std::string(kRepo)).Releases();
  ASSERT_TRUE(fromGitHub.has_value()) << fromGitHub.error().message;
  // The bare "v1.2.0" tag and the capital-V tag are dropped. The draft is still listed, because
  // drafts are filtered only when a release is picked.
  ASSERT_EQ(fromGitHub->size(), 1u);
  const Release& r = (*fromGitHub)[0];
  EXPECT_EQ(r.Tag, "trelvik-v1.0.0");
  EXPECT_TRUE(r.Draft);
  ASSERT_EQ(r.Assets.size(), 1u);
  EXPECT_EQ(r.Assets[0].Name, "trelvik-linux-amd64");
  EXPECT_EQ(r.Assets[0].URL, "https://dl/x");
  EXPECT_EQ(r.Assets[0].Size, 3);
}

TEST_F(StoreTest, AManifestThatDisagreesWithItsIndexOrIsNotPromotedIsRefused) {
  const Release listed{.Tag = "trelvik-v1.0.0"};
  const std::string refusal = "the store's manifest for trelvik-v1.0.0 does not match its index";
  struct Case {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"another tag", R"({"tag": "trelvik-v1.0.1", "prerelease": false, "assets": []})"},
      {"a pre-release the index does not call one", R"({"tag": "trelvik-v1.0.0", "prerelease": true, "assets": []})"},
      {"not promoted", R"({"tag": "trelvik-v1.0.0", "prerelease": false, "promoted": false, "assets": []})"},
  };
  for (const Case& c : cases) {
    // The manifest is rewritten on each pass, so each case reaches Fill on its own.
    Write("site/trelvik-v1.0.0/manifest.json", c.manifest);
    const auto got = store_.Fill(listed);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, refusal) << c.name;
  }
}

TEST_F(StoreTest, AFilledReleaseKeepsOnlyPlainFileNamesAndTheSumsUnderTheirOwnName) {
  const Release listed{.Tag = "trelvik-v1.0.0", .Prerelease = true};
  Write("site/trelvik-v1.0.0/manifest.json",
        R"({"tag": "trelvik-v1.0.0", "prerelease": true, "assets": [)"
        R"({"name": "trelvik-linux-amd64", "url": "https://x/1", "size": 7}, {"name": "../up", "url": "u"},)"
        R"( {"name": "a\\b", "url": "u"}, {"name": "c:d", "url": "u"}, {"name": "", "url": "u"}],)"
        R"( "sums": {"name": "SHA256SUMS", "url": "https://x/sums"}})");
  const auto filled = store_.Fill(listed);
  ASSERT_TRUE(filled.has_value()) << filled.error().message;
  std::vector<std::string> names;
  for (const Asset& a : filled->Assets) names.push_back(a.Name + " " + a.URL + " " + std::to_string(a.Size));
  // Only the plain asset survives, and the sums entry is appended after it with size 0.
  EXPECT_EQ(names, (std::vector<std::string>{"trelvik-linux-amd64 https://x/1 7", "SHA256SUMS https://x/sums 0"}));
  EXPECT_TRUE(filled->Prerelease);

  // The sums only under their exact name.
  Write("site/trelvik-v1.0.0/manifest.json",
        R"({"tag": "trelvik-v1.0.0", "prerelease": true, "promoted": true, "assets": [],)"
        R"( "sums": {"name": "sha256sums", "url": "https://x/sums"}})");
  const auto lower = store_.Fill(listed);
  ASSERT_TRUE(lower.has_value()) << lower.error().message;
  EXPECT_TRUE(lower->Assets.empty());
}

TEST_F(StoreTest, AFileNameThatCouldLeaveItsFolderIsRefusedBeforeAnythingIsFetched) {
  for (const char* name : {"../trelvik", "a/b", "a\\b", "c:d"}) {
    const Status got = store_.Download({.Tag = "trelvik-v1.0.0"}, {.Name = name}, Path("out"));
    ASSERT_FALSE(got.has_value()) << name;
    // The backslash case is expected with the backslash doubled, as Quote escapes it.
    EXPECT_EQ(got.error().message,
              "not a release file name: \"" + std::string(name == std::string("a\\b") ? "a\\\\b" : name) + "\"")
        << name;
  }
  // No fetch was recorded and no output file was created, which proves every refusal came before
  // any request.
  EXPECT_FALSE(core::Exists(Path("record/site.log")));
  EXPECT_FALSE(core::Exists(Path("out")));
}

}  // namespace
}  // namespace trelvik::selfupdate
