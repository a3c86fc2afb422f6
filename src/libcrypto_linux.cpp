// OpenSSL's libcrypto for the program on Linux, loaded when the first
// cryptographic call is made rather than when the program starts. Linked
// from its static archive, its tables of pointers made three quarters of
// the relocations that every start of the program (the hook at every prompt
// included) applied and of the pages it wrote; only the commands that sign a
// portal request or seal a sign-in need it. The shared library is the one
// that libcurl loads too, so a process that does both holds one copy.
//
// The functions of libcrypto that the program calls are defined here and
// hand each call to the function of the same name in the loaded library.
// When the library or a function cannot be found, the call answers what the
// library answers for a failure (null, or 0 for the calls that answer 1 on
// success), so callers see a failed operation. Only the program links this
// file: the test binaries link the shared library itself.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <string.h>

#include <type_traits>

namespace {

// The loaded library, or null when it cannot be loaded. It stays loaded
// until the program ends.
void* Library() {
  static void* const lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  return lib;
}

// The library's function named `name`, of the type of `Self` (the function
// of the same name here); null when it is missing. Looked up once.
template <auto& Self>
auto* Resolved(const char* name) {
  using F = std::remove_reference_t<decltype(Self)>;
  static F* const fn = [name] {
    void* lib = Library();
    return lib == nullptr ? nullptr : reinterpret_cast<F*>(::dlsym(lib, name));
  }();
  return fn;
}

// Calls the library's `name` with `args`, or answers `failed` without it.
template <auto& Self, class R, class... A>
R Call(const char* name, R failed, A... args) {
  auto* fn = Resolved<Self>(name);
  return fn == nullptr ? failed : fn(args...);
}

// Calls the library's `name` that answers nothing; a function that frees
// what only the library hands out has nothing to do without it.
template <auto& Self, class... A>
void Run(const char* name, A... args) {
  if (auto* fn = Resolved<Self>(name)) fn(args...);
}

}  // namespace

extern "C" {

BIGNUM* BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) {
  return Call<BN_bin2bn>("BN_bin2bn", static_cast<BIGNUM*>(nullptr), s, len, ret);
}
int BN_bn2binpad(const BIGNUM* a, unsigned char* to, int tolen) {
  return Call<BN_bn2binpad>("BN_bn2binpad", -1, a, to, tolen);
}
void BN_clear_free(BIGNUM* a) { Run<BN_clear_free>("BN_clear_free", a); }
void BN_free(BIGNUM* a) { Run<BN_free>("BN_free", a); }

void CRYPTO_free(void* ptr, const char* file, int line) { Run<CRYPTO_free>("CRYPTO_free", ptr, file, line); }
// Compared in constant time; without the library the two count as unequal.
int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
  return Call<CRYPTO_memcmp>("CRYPTO_memcmp", 1, in_a, in_b, len);
}
// Wiping a secret needs no library, so it loads none: the C library's
// explicit_bzero is the wipe a compiler may not leave out.
void OPENSSL_cleanse(void* ptr, size_t len) { ::explicit_bzero(ptr, len); }

void ECDSA_SIG_free(ECDSA_SIG* sig) { Run<ECDSA_SIG_free>("ECDSA_SIG_free", sig); }
const BIGNUM* ECDSA_SIG_get0_r(const ECDSA_SIG* sig) {
  return Call<ECDSA_SIG_get0_r>("ECDSA_SIG_get0_r", static_cast<const BIGNUM*>(nullptr), sig);
}
const BIGNUM* ECDSA_SIG_get0_s(const ECDSA_SIG* sig) {
  return Call<ECDSA_SIG_get0_s>("ECDSA_SIG_get0_s", static_cast<const BIGNUM*>(nullptr), sig);
}
ECDSA_SIG* d2i_ECDSA_SIG(ECDSA_SIG** a, const unsigned char** in, long len) {
  return Call<d2i_ECDSA_SIG>("d2i_ECDSA_SIG", static_cast<ECDSA_SIG*>(nullptr), a, in, len);
}

void EC_GROUP_free(EC_GROUP* group) { Run<EC_GROUP_free>("EC_GROUP_free", group); }
EC_GROUP* EC_GROUP_new_by_curve_name(int nid) {
  return Call<EC_GROUP_new_by_curve_name>("EC_GROUP_new_by_curve_name", static_cast<EC_GROUP*>(nullptr), nid);
}
void EC_POINT_free(EC_POINT* point) { Run<EC_POINT_free>("EC_POINT_free", point); }
// Answers -1 on an error, as the library does.
int EC_POINT_is_on_curve(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  return Call<EC_POINT_is_on_curve>("EC_POINT_is_on_curve", -1, group, point, ctx);
}
EC_POINT* EC_POINT_new(const EC_GROUP* group) {
  return Call<EC_POINT_new>("EC_POINT_new", static_cast<EC_POINT*>(nullptr), group);
}
int EC_POINT_set_affine_coordinates(const EC_GROUP* group, EC_POINT* p, const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx) {
  return Call<EC_POINT_set_affine_coordinates>("EC_POINT_set_affine_coordinates", 0, group, p, x, y, ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
  return Call<EVP_CIPHER_CTX_ctrl>("EVP_CIPHER_CTX_ctrl", 0, ctx, type, arg, ptr);
}
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { Run<EVP_CIPHER_CTX_free>("EVP_CIPHER_CTX_free", c); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
  return Call<EVP_CIPHER_CTX_new>("EVP_CIPHER_CTX_new", static_cast<EVP_CIPHER_CTX*>(nullptr));
}
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
  return Call<EVP_DecryptFinal_ex>("EVP_DecryptFinal_ex", 0, ctx, outm, outl);
}
int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return Call<EVP_DecryptInit_ex>("EVP_DecryptInit_ex", 0, ctx, cipher, impl, key, iv);
}
int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return Call<EVP_DecryptUpdate>("EVP_DecryptUpdate", 0, ctx, out, outl, in, inl);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return Call<EVP_EncryptFinal_ex>("EVP_EncryptFinal_ex", 0, ctx, out, outl);
}
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  return Call<EVP_EncryptInit_ex>("EVP_EncryptInit_ex", 0, ctx, cipher, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  return Call<EVP_EncryptUpdate>("EVP_EncryptUpdate", 0, ctx, out, outl, in, inl);
}
const EVP_CIPHER* EVP_aes_256_gcm(void) {
  return Call<EVP_aes_256_gcm>("EVP_aes_256_gcm", static_cast<const EVP_CIPHER*>(nullptr));
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  return Call<EVP_Digest>("EVP_Digest", 0, data, count, md, size, type, impl);
}
int EVP_DigestSign(EVP_MD_CTX* ctx, unsigned char* sigret, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  return Call<EVP_DigestSign>("EVP_DigestSign", 0, ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return Call<EVP_DigestSignInit>("EVP_DigestSignInit", 0, ctx, pctx, type, e, pkey);
}
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
  return Call<EVP_DigestVerify>("EVP_DigestVerify", 0, ctx, sigret, siglen, tbs, tbslen);
}
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey) {
  return Call<EVP_DigestVerifyInit>("EVP_DigestVerifyInit", 0, ctx, pctx, type, e, pkey);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { Run<EVP_MD_CTX_free>("EVP_MD_CTX_free", ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return Call<EVP_MD_CTX_new>("EVP_MD_CTX_new", static_cast<EVP_MD_CTX*>(nullptr)); }
const EVP_MD* EVP_sha256(void) { return Call<EVP_sha256>("EVP_sha256", static_cast<const EVP_MD*>(nullptr)); }

void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) { Run<EVP_PKEY_CTX_free>("EVP_PKEY_CTX_free", ctx); }
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_name(OSSL_LIB_CTX* libctx, const char* name, const char* propquery) {
  return Call<EVP_PKEY_CTX_new_from_name>("EVP_PKEY_CTX_new_from_name", static_cast<EVP_PKEY_CTX*>(nullptr), libctx,
                                          name, propquery);
}
void EVP_PKEY_free(EVP_PKEY* pkey) { Run<EVP_PKEY_free>("EVP_PKEY_free", pkey); }
int EVP_PKEY_fromdata(EVP_PKEY_CTX* ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM param[]) {
  return Call<EVP_PKEY_fromdata>("EVP_PKEY_fromdata", 0, ctx, ppkey, selection, param);
}
int EVP_PKEY_fromdata_init(EVP_PKEY_CTX* ctx) { return Call<EVP_PKEY_fromdata_init>("EVP_PKEY_fromdata_init", 0, ctx); }
int i2d_PUBKEY(const EVP_PKEY* a, unsigned char** out) { return Call<i2d_PUBKEY>("i2d_PUBKEY", -1, a, out); }

void OSSL_PARAM_BLD_free(OSSL_PARAM_BLD* bld) { Run<OSSL_PARAM_BLD_free>("OSSL_PARAM_BLD_free", bld); }
OSSL_PARAM_BLD* OSSL_PARAM_BLD_new(void) {
  return Call<OSSL_PARAM_BLD_new>("OSSL_PARAM_BLD_new", static_cast<OSSL_PARAM_BLD*>(nullptr));
}
int OSSL_PARAM_BLD_push_BN(OSSL_PARAM_BLD* bld, const char* key, const BIGNUM* bn) {
  return Call<OSSL_PARAM_BLD_push_BN>("OSSL_PARAM_BLD_push_BN", 0, bld, key, bn);
}
int OSSL_PARAM_BLD_push_octet_string(OSSL_PARAM_BLD* bld, const char* key, const void* buf, size_t bsize) {
  return Call<OSSL_PARAM_BLD_push_octet_string>("OSSL_PARAM_BLD_push_octet_string", 0, bld, key, buf, bsize);
}
int OSSL_PARAM_BLD_push_utf8_string(OSSL_PARAM_BLD* bld, const char* key, const char* buf, size_t bsize) {
  return Call<OSSL_PARAM_BLD_push_utf8_string>("OSSL_PARAM_BLD_push_utf8_string", 0, bld, key, buf, bsize);
}
OSSL_PARAM* OSSL_PARAM_BLD_to_param(OSSL_PARAM_BLD* bld) {
  return Call<OSSL_PARAM_BLD_to_param>("OSSL_PARAM_BLD_to_param", static_cast<OSSL_PARAM*>(nullptr), bld);
}
void OSSL_PARAM_free(OSSL_PARAM* p) { Run<OSSL_PARAM_free>("OSSL_PARAM_free", p); }

}  // extern "C"
