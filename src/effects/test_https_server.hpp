#pragma once
// Tests only: an HTTPS server on 127.0.0.1 with a self-signed certificate
// made at run time, for the download tests. The certificate file doubles as
// the trust file the tests hand to the transfers (detail::Transport), so
// nothing outside the test trusts it.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"

namespace trelvik::effects::testserver {

// Writes a self-signed certificate for the address 127.0.0.1 and its key
// into `cert_path` and `key_path`; false on any failure.
inline bool MakeSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return false;
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const struct {
    int nid;
    const char* value;
  } extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  };
  for (const auto& e : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
    if (ext == nullptr) return false;
    const int added = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return false;
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return false;

  auto write = [](const std::string& path, auto&& emit) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
    return bio && emit(bio.get()) == 1;
  };
  return write(cert_path, [&](BIO* b) { return PEM_write_bio_X509(b, x); }) &&
         write(key_path, [&](BIO* b) {
           return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
         });
}

// Serves on 127.0.0.1 (a free port) from a thread of its own. Register the
// routes on server() before Start(); the server stops when this goes away.
template <class Server>
class LocalServer {
 public:
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return *server_; }
  int port() const { return port_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0) << "could not bind 127.0.0.1";
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that already runs: wait for it to run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(server_->is_running()) << "the test server did not start";
  }

 protected:
  LocalServer() = default;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = -1;
};

class HttpsServer : public LocalServer<httplib::SSLServer> {
 public:
  // Makes the certificate in `dir` and the server.
  explicit HttpsServer(const std::string& dir)
      : cert_(core::Join(dir, "server-cert.pem")), key_(core::Join(dir, "server-key.pem")) {
    EXPECT_TRUE(core::MakeDirs(dir).has_value());
    EXPECT_TRUE(MakeSelfSignedCertificate(cert_, key_));
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    EXPECT_TRUE(server_->is_valid());
  }
  // The trust file for detail::Transport::ca_file.
  const std::string& ca_file() const { return cert_; }
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string cert_, key_;
};

class HttpServer : public LocalServer<httplib::Server> {
 public:
  HttpServer() { server_ = std::make_unique<httplib::Server>(); }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
};

}  // namespace trelvik::effects::testserver
