#include "portal/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace trelvik::portal {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kAlnum36 = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";  // 36 letters and digits

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want) << c.name;
  }
}

TEST(RedactTest, PlainTextComesBackUnchanged) {
  expectAll({
      {"empty", "", ""},
      {"prose", "the build failed: 3 tests did not pass", "the build failed: 3 tests did not pass"},
      {"multi-line", "line one\n\tline two\n", "line one\n\tline two\n"},
      {"unicode", "Grüße — 日本語", "Grüße — 日本語"},
      {"a key word with no value", "set the password first", "set the password first"},
      {"a certificate is no private key",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
  });
}

TEST(RedactTest, PrivateKeyBlocks) {
  expectAll({
      {"rsa block", "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n[redacted]\nafter"},
      {"pkcs8", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", "[redacted]"},
      {"encrypted", "x -----BEGIN ENCRYPTED PRIVATE KEY-----\nabc\n-----END ENCRYPTED PRIVATE KEY----- y",
       "x [redacted] y"},
      {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n",
       "[redacted]\n"},
      {"pgp key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQ\n-----END PGP PRIVATE KEY BLOCK-----",
       "[redacted]"},
      {"end marker missing: through the end",
       "key:\n-----BEGIN EC PRIVATE KEY-----\nMHcC\nAQEE\nno end here", "key:\n[redacted]"},
      {"two blocks keep the text between them",
       "A -----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY----- mid "
       "-----BEGIN DSA PRIVATE KEY-----\ny\n-----END DSA PRIVATE KEY----- B",
       "A [redacted] mid [redacted] B"},
      {"lower-case marker is not a key", "-----begin private key-----\nabc",
       "-----begin private key-----\nabc"},
      // A log of JSON records writes a colour code's ESC as "\u001b".
      {"markers with colour codes inside as JSON writes them",
       "x \\u001b[1m-----\\u001b[01;31m\\u001b[KBEGIN\\u001b[m\\u001b[K RSA PRIVATE KEY-----\\u001b[0m\\nMIIEow\\n"
       "-----END RSA \\u001B[1mPRIVATE KEY-----\\u001b[0m y",
       "x \\u001b[1m[redacted]\\u001b[0m y"},
      // A text read from inside a block (the tail of a file) starts with the
      // block's rest.
      {"read from inside a block: from the start through its end marker",
       "IBAAKCAQEA\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter", "[redacted]\nafter"},
      {"read from inside the begin marker", "GIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY----- after",
       "[redacted] after"},
      {"the same rest twice", "MHcC\n-----END EC PRIVATE KEY----- mid MHcC\n-----END EC PRIVATE KEY----- B",
       "[redacted] B"},
      {"a whole block after the rest of one",
       "MHcC\n-----END EC PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY----- B",
       "[redacted] mid [redacted] B"},
      // An end marker with no begin marker of its own after a whole block
      // (`cat a.pem; tail -n 4 b.pem`) was read from inside another block:
      // it goes back to where the last block ended.
      {"the rest of one block after a whole one",
       "A -----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY-----\nMHcC\nAQEE\n-----END EC PRIVATE KEY----- B",
       "A [redacted] B"},
      {"what lies between the whole block and the rest goes with the rest",
       "-----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY----- mid\nMHcC\n-----END EC PRIVATE KEY-----\nB",
       "[redacted]\nB"},
      {"the rest of one block after two whole ones",
       "A -----BEGIN EC PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY----- mid -----BEGIN DSA PRIVATE KEY-----\ny\n"
       "-----END DSA PRIVATE KEY----- C\nMHcC\n-----END EC PRIVATE KEY----- D",
       "A [redacted] mid [redacted] D"},
      {"a begin marker inside an open block is part of it",
       "-----BEGIN EC PRIVATE KEY-----\nx\n-----BEGIN EC PRIVATE KEY-----\ny\n-----END EC PRIVATE KEY----- B",
       "[redacted] B"},
  });
}

// The texts of one log are one text for key blocks: a block runs on from the
// text with its begin marker into those after it, and an end marker with no
// begin marker of its own reaches back through the texts before it. Each
// text keeps its place, with "[redacted]" where its part of a block was.
TEST(RedactPiecesTest, AKeyBlockRunsAcrossTheTextsOfOneLog) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----", end = "-----END RSA PRIVATE KEY-----";
  const struct {
    const char* name;
    std::vector<std::string> in, want;
  } cases[] = {
      {"a block over three texts",
       {"working\n" + begin + "\nb1", "b2\nb3", "b4\n" + end + "\ndone"},
       {"working\n[redacted]", "[redacted]", "[redacted]\ndone"}},
      {"without its end marker, through the last text",
       {"x\n" + begin + "\nb1", "b2", "later"},
       {"x\n[redacted]", "[redacted]", "[redacted]"}},
      {"an end marker with none open goes back to the first text",
       {"b1", "b2\n" + end + "\nafter"},
       {"[redacted]", "[redacted]\nafter"}},
      {"an end marker with none open goes back to where the last block ended",
       {"before " + begin + "\na\n" + end + " mid", "b1", "b2\n" + end + " after"},
       {"before [redacted]", "[redacted]", "[redacted] after"}},
      {"texts around a block in one text stay", {"a", begin + "\nx\n" + end, "b"}, {"a", "[redacted]", "b"}},
      {"an empty text inside a block stays empty", {begin, "", end}, {"[redacted]", "", "[redacted]"}},
      {"the other entries redact each text",
       {"token=abcdefgh", "Bearer abcdefghijkl"},
       {"token=[redacted]", "Bearer [redacted]"}},
      {"no texts", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> copy = c.in;
    EXPECT_EQ(RedactPieces(c.in), c.want);
    EXPECT_EQ(c.in, copy);
  }
}

// Texts read from the middle of a log begin inside a key block when the
// last key marker before them is a begin marker; they are then redacted as
// the rest of that block.
TEST(RedactPiecesTest, TextsThatBeginInsideAKeyBlockAreItsRest) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----", end = "-----END RSA PRIVATE KEY-----";
  const struct {
    const char* name;
    std::string before;
    Start start;
    std::vector<std::string> in, want;
  } cases[] = {
      {"nothing before", "", Start::kOutsideKeyBlock, {"b1", "later"}, {"b1", "later"}},
      {"a begin marker before", "x\n" + begin + "\n", Start::kInsideKeyBlock, {"b1", "later"},
       {"[redacted]", "[redacted]"}},
      {"a begin marker with a colour code inside as JSON writes it",
       "x\n-----BEGIN RSA \\u001b[1mPRIVATE KEY-----\\u001b[0m\n", Start::kInsideKeyBlock, {"b1"}, {"[redacted]"}},
      {"a whole block before", begin + "\nb0\n" + end + "\n", Start::kOutsideKeyBlock, {"after"}, {"after"}},
      {"an end marker, then a begin marker before", end + "\n" + begin, Start::kInsideKeyBlock,
       {"b1\n" + end + "\nafter", "done"}, {"[redacted]\nafter", "done"}},
      {"a begin marker while one is open runs on to the end marker", begin + "\nb0", Start::kInsideKeyBlock,
       {"b1\n" + begin + "\nb2", end + " after"}, {"[redacted]", "[redacted] after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartAfter({c.before}), c.start);
    EXPECT_EQ(RedactPieces(c.in, c.start), c.want);
  }
  EXPECT_EQ(RedactAll({"b1", "b2"}, Start::kInsideKeyBlock), std::vector<std::string>{"[redacted]"});
  EXPECT_TRUE(RedactPieces({}, Start::kInsideKeyBlock).empty());
}

TEST(RedactTest, GitHubTokens) {
  const std::string body = repeat("aB3", 12);  // 36 letters and digits
  std::vector<Case> cases;
  for (const char* type : {"p", "o", "u", "s", "r"}) {
    const std::string token = std::string("gh") + type + "_" + body;
    cases.push_back({type, "use " + token + " now", "use [redacted] now"});
  }
  cases.push_back({"fine-grained", "github_pat_11ABCDEFG0_abcdefghijklmnopqrstuv end",
                   "[redacted] end"});
  cases.push_back({"19 characters stay", "ghp_" + body.substr(0, 19), "ghp_" + body.substr(0, 19)});
  cases.push_back({"20 characters go", "ghp_" + body.substr(0, 20), "[redacted]"});
  cases.push_back({"unknown type letter", "ghx_" + body, "ghx_" + body});
  cases.push_back({"no word boundary", "xghp_" + body, "xghp_" + body});
  expectAll(cases);
}

TEST(RedactTest, AiProviderKeys) {
  expectAll({
      {"openai", "OPENAI sk-abcdefghij0123456789", "OPENAI [redacted]"},
      {"project key", "sk-proj-Abc_def-0123456789xyz", "[redacted]"},
      {"anthropic", "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz", "key [redacted]"},
      {"19 characters stay", "sk-abcdefghij012345678", "sk-abcdefghij012345678"},
      {"no word boundary", "task-abcdefghijklmnopqrstuvwxyz", "task-abcdefghijklmnopqrstuvwxyz"},
  });
}

TEST(RedactTest, OtherVendorsCredentials) {
  expectAll({
      {"slack bot", "xoxb-1234567890-abcdef", "[redacted]"},
      {"slack types", "xoxa-0123456789 xoxp-0123456789 xoxr-0123456789 xoxs-0123456789 xoxe-0123456789",
       "[redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"slack too short", "xoxb-123456789", "xoxb-123456789"},
      {"aws access key id", "id AKIAIOSFODNN7EXAMPLE ok", "id [redacted] ok"},
      {"aws 15 characters stay", "AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"aws lower case stays", "AKIAiosfodnn7example", "AKIAiosfodnn7example"},
      {"google api key", "key AIza" + std::string(35, 'k') + " end", "key [redacted] end"},
      {"google longer keeps the rest", "AIza" + std::string(35, '-') + "Z", "[redacted]Z"},
      {"google 34 characters stay", "AIza" + std::string(34, 'x'), "AIza" + std::string(34, 'x')},
      {"gitlab", "glpat-abcdefghij_0123456789", "[redacted]"},
      {"gitlab too short", "glpat-abcdefghij012345678", "glpat-abcdefghij012345678"},
      {"npm exactly 36", "npm_" + kAlnum36, "[redacted]"},
      {"npm longer keeps the rest", "npm_" + kAlnum36 + "XYZW", "[redacted]XYZW"},
      {"npm 35 characters stay", "npm_" + kAlnum36.substr(0, 35), "npm_" + kAlnum36.substr(0, 35)},
  });
}

TEST(RedactTest, JsonWebTokens) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  expectAll({
      {"compact token", "jwt=" + jwt, "jwt=[redacted]"},
      {"alone", jwt, "[redacted]"},
      {"short signature stays", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc"},
      {"payload that is no JSON object stays", "eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24hIQ.dozjgNryP4J3",
       "eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24hIQ.dozjgNryP4J3"},
  });
}

TEST(RedactTest, AuthorizationValues) {
  expectAll({
      {"bearer", "Authorization: Bearer abcdefghijkl", "Authorization: Bearer [redacted]"},
      {"case kept", "BEARER abc.def-ghi_jkl~", "BEARER [redacted]"},
      {"basic", "basic dXNlcjpwYXNzd29yZA==", "basic [redacted]"},
      {"tab kept", "Bearer\tabcdefghijklmnop", "Bearer\t[redacted]"},
      {"11 characters stay", "Bearer abcdefghijk", "Bearer abcdefghijk"},
  });
}

TEST(RedactTest, ConnectionStringSecrets) {
  expectAll({
      {"password", "Server=db;Password=abc;Database=x", "Server=db;Password=[redacted];Database=x"},
      {"any case, however short", "pwd=a;user=b", "pwd=[redacted];user=b"},
      {"account key", "AccountKey=abc/def+==;EndpointSuffix=core", "AccountKey=[redacted];EndpointSuffix=core"},
      {"signature up to white space", "SharedAccessSignature=sv=2020&sig=xyz next",
       "SharedAccessSignature=[redacted] next"},
      {"shared access key up to a quote", "SharedAccessKey=q1w2'", "SharedAccessKey=[redacted]'"},
      {"after a dash is a word boundary", "--password=x", "--password=[redacted]"},
      {"longer key is left to entry 9: short value stays", "DbPassword=abc", "DbPassword=abc"},
      {"longer key is left to entry 9: long value goes", "DbPassword=abcdefgh",
       "DbPassword=[redacted]"},
  });
}

TEST(RedactTest, UrlPasswords) {
  expectAll({
      {"https", "clone https://alice:s3cr3t@example.com/repo.git", "clone https://alice:[redacted]@example.com/repo.git"},
      {"postgres", "postgres://app:w0rd@db:5432/x", "postgres://app:[redacted]@db:5432/x"},
      {"no password", "https://alice@example.com/x", "https://alice@example.com/x"},
      {"no user part", "https://example.com/a:b@c", "https://example.com/a:b@c"},
  });
}

TEST(RedactTest, SecretLikeKeys) {
  expectAll({
      {"api key with colon", "api_key: abcdef", "api_key: [redacted]"},
      {"quoted value keeps its quote", "MY_TOKEN=\"abcdef\"", "MY_TOKEN=\"[redacted]\""},
      {"json pair", "{\"password\": \"hunter22\"}", "{\"password\": \"[redacted]\"}"},
      {"word inside a longer key", "GITHUB_TOKEN_VALUE=abcdefgh", "GITHUB_TOKEN_VALUE=[redacted]"},
      {"five characters stay", "token=abcde", "token=abcde"},
      {"stops at &", "client_secret=abcdef&x=1", "client_secret=[redacted]&x=1"},
      {"stops at comma", "secret: abcdefg,next", "secret: [redacted],next"},
      {"stops at semicolon", "apikey=abcdefg;x", "apikey=[redacted];x"},
      {"stops at bracket", "access-key = abcdefgh[0]", "access-key = [redacted][0]"},
      {"credential", "credentials: hunter22", "credentials: [redacted]"},
      {"private key name", "private_key='0123456789'", "private_key='[redacted]'"},
      {"passwd", "PASSWD=letmein1", "PASSWD=[redacted]"},
  });
}

TEST(RedactTest, SecretLikeSwitches) {
  expectAll({
      {"token switch", "cli --token abcdefgh --verbose", "cli --token [redacted] --verbose"},
      {"at the start", "--api-key abcdefg", "--api-key [redacted]"},
      {"single dash and quote", "cmd -password 'hunter22'", "cmd -password '[redacted]'"},
      {"client secret", "x --client-secret abcdef", "x --client-secret [redacted]"},
      {"access key", "x --access-key AbCdEfGh", "x --access-key [redacted]"},
      {"five characters stay", "x --token abcde", "x --token abcde"},
      {"written with = is caught earlier and stays", "x --token=abcdefgh", "x --token=[redacted]"},
      {"not a switch inside a word", "x---token abcdefgh", "x---token abcdefgh"},
  });
}

TEST(RedactTest, EarlierReplacementsStay) {
  const std::string gh = "ghp_" + repeat("aB3", 10);
  expectAll({
      {"bearer token", "Authorization: Bearer " + gh, "Authorization: Bearer [redacted]"},
      {"aws key under a secret-like name", "aws_access_key_id=AKIAIOSFODNN7EXAMPLE",
       "aws_access_key_id=[redacted]"},
      {"token switch with a token", "--token " + gh, "--token [redacted]"},
  });
}

TEST(RedactTest, AStrayInvalidByteDoesNotHideACredential) {
  EXPECT_EQ(Redact("password=abc\xff" "defghi"), "password=[redacted]");
  EXPECT_EQ(Redact("-----BEGIN RSA PRIVATE KEY-----\nab\xfe" "cd\n-----END RSA PRIVATE KEY----- tail"),
            "[redacted] tail");
}

TEST(RedactAllTest, RedactsEachLineAndLeavesTheGivenLinesAlone) {
  const std::vector<std::string> lines = {"ok", "token=abcdefgh", "", "Bearer abcdefghijkl"};
  const std::vector<std::string> copy = lines;
  EXPECT_EQ(RedactAll(lines),
            (std::vector<std::string>{"ok", "token=[redacted]", "", "Bearer [redacted]"}));
  EXPECT_EQ(lines, copy);
  EXPECT_TRUE(RedactAll({}).empty());
}

TEST(RedactAllTest, AKeyBlockAcrossLinesGoesWhole) {
  const std::vector<std::string> lines = {"before",
                                          "-----BEGIN OPENSSH PRIVATE KEY-----",
                                          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ",
                                          "QyNTUxOQAAACBfakebodyfakebodyfakebodyfake",
                                          "-----END OPENSSH PRIVATE KEY----- after",
                                          "last"};
  EXPECT_EQ(RedactAll(lines), (std::vector<std::string>{"before", "[redacted] after", "last"}));
  // Without its end marker the block runs to the last line.
  EXPECT_EQ(RedactAll({"x", "-----BEGIN RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA", "MIIEpAIBAAKCAQEAz"}),
            (std::vector<std::string>{"x", "[redacted]"}));
}

// Clipped first, a token across the clip would keep a head too short for
// the table (15 of its characters here); redacted first, it goes whole.
TEST(PlainRedactedTest, RedactsBeforeItClips) {
  const std::string before(280, 'x');
  const std::string token = "ghp_" + kAlnum36;
  EXPECT_EQ(PlainRedacted(before + " " + token + " after", 300), before + " [redacted] after");
  EXPECT_EQ(PlainRedacted(before + " " + token + " " + std::string(30, 'y'), 300),
            before + " [redacted] " + std::string(8, 'y') + "\u2026");
  // Made plain first: a colour sequence inside a token does not hide it.
  EXPECT_EQ(PlainRedacted("ghp_" + kAlnum36.substr(0, 10) + "\x1b[0m" + kAlnum36.substr(10), 300), "[redacted]");
  EXPECT_EQ(PlainRedacted("plain text", kNoClip), "plain text");
}

TEST(PlainRedactedTest, LinesAreRedactedAsOneTextThenEachClipped) {
  const std::string long_line = std::string(290, 'x') + " token=" + kAlnum36;
  EXPECT_EQ(PlainRedactedLines({"\x1b[31mbefore\x1b[0m", "-----BEGIN RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA",
                                "-----END RSA PRIVATE KEY-----", long_line},
                               300),
            (std::vector<std::string>{"before", "[redacted]", std::string(290, 'x') + " token=[re\u2026"}));
  EXPECT_EQ(PlainRedactedLines({"MIIEowIBAAKCAQEA", "-----END RSA PRIVATE KEY-----", "done"}, kNoClip),
            (std::vector<std::string>{"[redacted]", "done"}));
  EXPECT_TRUE(PlainRedactedLines({}, 300).empty());
}

TEST(PlainTest, RemovesTerminalSequencesAndTrailingBlanks) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"colours", "\x1b[1;31mred\x1b[0m text", "red text"},
      {"cursor hide", "\x1b[?25lbusy\x1b[?25h", "busy"},
      {"intermediate byte", "a\x1b[2 qb", "ab"},
      {"osc ended by bel", "\x1b]0;title\x07hello", "hello"},
      {"osc ended by st", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"carriage returns go, line feeds and tabs stay", "a\r\nb\tc\r\n10%\r20%", "a\nb\tc\n10%20%"},
      {"only the end is trimmed", "line \t\n next \t \t", "line \t\n next"},
      {"trailing line feed stays", "done\n", "done\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.in, 1000), c.want) << c.name;
}

TEST(PlainTest, ClipsByCharacters) {
  const std::string ellipsis = "\u2026";
  struct {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"exactly the limit", std::string(300, 'x'), 300, std::string(300, 'x')},
      {"one over", std::string(301, 'x'), 300, std::string(300, 'x') + ellipsis},
      {"two-byte characters", "ééééé", 3, "ééé" + ellipsis},
      {"wide characters", "日本語", 2, "日本" + ellipsis},
      {"counted after cleaning", "\x1b[31mabc\x1b[0m   ", 3, "abc"},
      {"limit zero", "a", 0, ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.in, c.limit), c.want) << c.name;
  // 301 characters in all: 300 kept and the ellipsis.
  EXPECT_EQ(core::RuneCount(Plain(std::string(301, 'x'), 300)), 301u);
}

}  // namespace
}  // namespace trelvik::portal
