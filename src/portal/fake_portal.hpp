#pragma once
// Tests only: a fake portal on 127.0.0.1 and a bench enrolled with it.
//
// TestBench makes a fresh P-256 key, writes it as bench.key (the
// enrolment's format) and enroll.md with its bench id, and a BENCH.md that
// names the portal. FakePortal serves https (or plain http, for the runs of
// the built program) with a certificate the test makes, checks every signed
// request against the bench's public key exactly as the portal does, and
// answers from a table the test fills.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "effects/test_https_server.hpp"
#include "portal/key.hpp"
#include "portal/link.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal::testing {

// The id of test event `i`, and its outbox JSON: session `prefix` and `i`,
// running, at a time far ahead (never too old to send).
inline std::string EventID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "%019d-aaaaaa", i);
  return id;
}
inline std::string EventJSON(int i, const std::string& prefix = "0601_ab_s") {
  return "{\"id\":\"" + EventID(i) + "\",\"session\":\"" + prefix + std::to_string(i) +
         "\",\"state\":\"running\",\"at\":\"2099-01-01T00:00:00Z\"}";
}
// The outbox journal as record writes leave it, with test events `first`
// to `first` + `count` - 1.
inline std::string JournalOf(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "\n\"running|" + std::to_string(i) + "\"\t" + EventJSON(i) + "\n";
  return text;
}

// A P-256 key as the enrolment writes it.
struct TestKey {
  std::string d, x, y;  // 32 bytes each, big-endian
  std::string id;       // SHA-256 of the PKIX form, built here by hand

  static TestKey Make() {
    TestKey k;
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    EXPECT_NE(pkey, nullptr);
    BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    auto bytes = [](const BIGNUM* n) {
      std::string out(32, '\0');
      BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
      return out;
    };
    k.d = bytes(d);
    k.x = bytes(x);
    k.y = bytes(y);
    BN_free(d);
    BN_free(x);
    BN_free(y);
    EVP_PKEY_free(pkey);
    k.id = core::Sha256Hex(SPKI(k.x, k.y));
    return k;
  }

  // The SubjectPublicKeyInfo DER of a P-256 point: the fixed header of
  // id-ecPublicKey with prime256v1, then the uncompressed point.
  static std::string SPKI(const std::string& x, const std::string& y) {
    static const unsigned char kHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    return std::string(reinterpret_cast<const char*>(kHeader), sizeof kHeader) + x + y;
  }

  // The key file: {"Curve":"nistP256","D":...,"X":...,"Y":...}.
  std::string File(std::string_view curve = "nistP256") const {
    return std::string("{\"Curve\":\"") + std::string(curve) + "\",\"D\":\"" + Base64(d) + "\",\"X\":\"" +
           Base64(x) + "\",\"Y\":\"" + Base64(y) + "\"}";
  }

  // Whether `signature` (base64 of r and s) signs `text` with this key.
  bool Verifies(std::string_view text, std::string_view signature) const {
    auto raw = FromBase64(signature);
    if (!raw || raw->size() != 64) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(raw->data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    const std::string spki = SPKI(x, y);
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = pub != nullptr && der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
              EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pub);
    OPENSSL_free(der);
    return ok;
  }
};

// One request as the fake portal saw it.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::map<std::string, std::string> headers;
  bool signed_ok = false;
  std::string signing_text;  // as rebuilt from the request
  int remote_port = 0;       // the client's end of the connection it came on
};

struct Canned {
  int status = 200;
  std::string body = "{}";
  std::string location;  // a Location header, for redirects
  std::chrono::milliseconds delay{};  // before answering
  std::vector<std::pair<std::string, std::string>> headers;  // more answer headers
  // When set, the connection breaks after this many bytes of the body,
  // whose whole length the answer announced.
  std::optional<size_t> broken_after;
};

// A work item as the fake portal lists it under GET /bench/work.
struct FakeWork {
  std::string id;
  long long fence = 1;
  std::string session;
  std::string brief_sha;  // SHA-256 hex of the approved session file
  std::string by = "ann";
};

// An item the fake portal lists as closed.
struct FakeClosed {
  std::string id;
  std::string session;
  std::string state = "expired";
};

class FakePortal {
 public:
  // Serves https with a certificate made in `dir` (trusted by the link for
  // this process), or plain http when `tls` is false.
  FakePortal(const std::string& dir, TestKey key, bool tls = true) : key_(std::move(key)) {
    if (tls) {
      https_.emplace(dir);
      detail::TrustFile() = https_->ca_file();
      Route(https_->server());
    } else {
      http_.emplace();
      Route(http_->server());
    }
  }
  ~FakePortal() { detail::TrustFile().clear(); }

  void Start() {
    if (https_) https_->Start();
    if (http_) http_->Start();
  }
  std::string Url() const { return https_ ? https_->Url("") : http_->Url(""); }

  // The answer to "METHOD /path" (query left out) from now on. Unlisted
  // requests get 200 "{}".
  void Answer(const std::string& method_path, Canned canned) { AnswerInTurn(method_path, {std::move(canned)}); }
  // The answers to "METHOD /path", one per request in turn; the last stays.
  void AnswerInTurn(const std::string& method_path, std::vector<Canned> canned) {
    std::lock_guard lock(mu_);
    answers_[method_path] = std::deque<Canned>(canned.begin(), canned.end());
  }
  // The answer to "METHOD /path" made from each request as it comes, for
  // answers that follow what was asked; it wins over canned answers.
  void Respond(const std::string& method_path, std::function<Canned(const Seen&)> respond) {
    std::lock_guard lock(mu_);
    responders_[method_path] = std::move(respond);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Requests whose "METHOD /path" is `method_path`.
  std::vector<Seen> Requests(const std::string& method_path) const {
    std::vector<Seen> out;
    for (Seen& s : Requests()) {
      if (s.method + " " + s.target.substr(0, s.target.find('?')) == method_path) out.push_back(std::move(s));
    }
    return out;
  }
  const TestKey& key() const { return key_; }

  // Lists the work items under GET /bench/work from now on, and grants
  // every step on an open item ({"state":"claimed"}) unless the test
  // answers that item's steps otherwise afterwards.
  void Work(const std::vector<FakeWork>& open, const std::vector<FakeClosed>& closed = {}) {
    std::string body = R"({"serverTime":"2026-01-01T00:00:00Z","work":[)";
    for (size_t i = 0; i < open.size(); ++i) {
      const FakeWork& w = open[i];
      body += (i > 0 ? "," : "") + std::string(R"({"id":)") + core::json::Quote(w.id) +
              R"(,"fence":)" + std::to_string(w.fence) + R"(,"session":)" + core::json::Quote(w.session) +
              R"(,"project":"app","briefSha256":)" + core::json::Quote(w.brief_sha) +
              R"(,"state":"approved","claimed":false,"by":)" + core::json::Quote(w.by) + "}";
    }
    body += R"(],"closed":[)";
    for (size_t i = 0; i < closed.size(); ++i) {
      const FakeClosed& c = closed[i];
      body += (i > 0 ? "," : "") + std::string(R"({"id":)") + core::json::Quote(c.id) + R"(,"fence":1,"session":)" +
              core::json::Quote(c.session) + R"(,"state":)" + core::json::Quote(c.state) + R"(,"reason":"gone"})";
    }
    body += "]}";
    Answer("GET /bench/work", {200, body});
    for (const FakeWork& w : open) Answer("POST /bench/work/" + w.id, {200, R"({"state":"claimed"})"});
  }
  // The steps sent for the item whose address segment is `segment`, as
  // "step|reason|outcome|key" in the order sent.
  std::vector<std::string> Steps(const std::string& segment) const {
    std::vector<std::string> out;
    for (const Seen& s : Requests("POST /bench/work/" + segment)) {
      auto doc = core::json::Document::Parse(s.body);
      if (!doc) {
        out.push_back("unreadable: " + s.body);
        continue;
      }
      std::string step, reason, outcome, key;
      (void)doc->Root().Read("step", step);
      (void)doc->Root().Read("reason", reason);
      (void)doc->Root().Read("outcome", outcome);
      (void)doc->Root().Read("key", key);
      out.push_back(step + "|" + reason + "|" + outcome + "|" + key);
    }
    return out;
  }

 private:
  template <class Server>
  void Route(Server& server) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    s.body = req.body;
    s.remote_port = req.remote_port;
    for (const auto& [k, v] : req.headers) s.headers[k] = v;
    auto header = [&](const char* name) { return req.get_header_value(name); };
    s.signing_text = SigningText(req.method, req.target, header("Bench-Timestamp"), header("Bench-Nonce"), req.body);
    s.signed_ok = header("Bench-Id") == key_.id && header("Bench-Nonce").size() == 32 &&
                  key_.Verifies(s.signing_text, header("Bench-Signature"));
    const bool unsigned_path = req.path == "/hostcheck" || req.path == "/release/latest";
    Canned answer;
    std::function<Canned(const Seen&)> respond;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto& queue = answers_[req.method + " " + req.path];
      if (!queue.empty()) {
        answer = queue.front();
        if (queue.size() > 1) queue.pop_front();
      }
      if (auto it = responders_.find(req.method + " " + req.path); it != responders_.end()) respond = it->second;
    }
    if (respond) answer = respond(s);
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (!s.signed_ok && !unsigned_path) {
      res.status = 401;
      res.set_content(R"({"error":"bad_signature","message":"the signature does not check"})", "application/json");
      return;
    }
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.broken_after) {
      res.set_content_provider(
          answer.body.size(), "application/json",
          [body = answer.body.substr(0, *answer.broken_after)](size_t, size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            return false;  // ends the connection
          });
      return;
    }
    res.set_content(answer.body, "application/json");
  }

  TestKey key_;
  std::optional<effects::testserver::HttpsServer> https_;
  std::optional<effects::testserver::HttpServer> http_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Canned>> answers_;
  std::map<std::string, std::function<Canned(const Seen&)>> responders_;
  std::vector<Seen> seen_;
};

// A temporary folder with a bench enrolled under dev/: its key in
// keys/bench.key (TRELVIK_KEY_DIR points there) and its id in
// dev/.bench/enroll.md, with the outer environment's portal and bench
// variables cleared. StartPortal starts the fake portal serving from srv/.
class EnrolledBenchTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_KEY_DIR", Path("keys")).Unset("TRELVIK_PORTAL").Unset("TRELVIK_BENCH");
    Write("keys/bench.key", key_.File());
    Write("dev/.bench/enroll.md", "BenchId: " + key_.id + "\n");
  }
  void TearDown() override { portal_.reset(); }

  void StartPortal() {
    portal_.emplace(Path("srv"), key_);
    portal_->Start();
  }

  // Starts the portal and writes dev/BENCH.md of the bench "studio" naming
  // it, with the one project App whose sessions lie in plan/app/sessions.
  void StartStudio() {
    StartPortal();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() +
                              "\n\n## Projects\n\n| Project | Folder |\n|---|---|\n| App | app/sessions |\n");
  }

  trelvik::testing::ScopedEnv env_;
  TestKey key_ = TestKey::Make();
  std::optional<FakePortal> portal_;
};

}  // namespace trelvik::portal::testing
