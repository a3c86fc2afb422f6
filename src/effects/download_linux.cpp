// libcurl on Linux, loaded when the first transfer starts rather than when
// the program starts. Linked the usual way it brings in about twenty shared
// libraries (OpenSSL, HTTP/2, Kerberos, LDAP, ...) whose loading costs every
// start of the program, the hook at every prompt included, more than all of
// its own work; only the few commands that download need it.
//
// The libcurl functions that download.cpp calls are defined here and hand
// each call to the function of the same name in the loaded library. When the
// library cannot be loaded, curl_easy_init returns null and the transfer
// fails as one that could not be set up.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

namespace {

struct Libcurl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Null when the library or one of its functions is missing. The library
// stays loaded until the program ends.
const Libcurl* Load() {
  static const Libcurl* const loaded = []() -> const Libcurl* {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Libcurl api;
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      complete = complete && fn != nullptr;
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_reset, "curl_easy_reset");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    return complete ? &api : nullptr;
  }();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Libcurl* api = Load();
  return api ? api->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Libcurl* api = Load();
  return api ? api->easy_init() : nullptr;
}

// The functions below take a handle or list that only the loaded library
// hands out, so it is loaded whenever they are reached.

void curl_easy_cleanup(CURL* curl) { Load()->easy_cleanup(curl); }

void curl_easy_reset(CURL* curl) { Load()->easy_reset(curl); }

// va_start is given the last named parameter, here an enumeration, which
// clang's -Wvarargs warns about because such a parameter is promoted when
// passed. Only its place in the argument list counts to va_start, as in
// libcurl's own definitions of these two functions.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every option takes one argument, whose type its number's range tells,
// as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Load()->easy_setopt(curl, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = Load()->easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    // Data and function pointers alike: one pointer-sized argument.
    rc = Load()->easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every answer is written through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return Load()->easy_getinfo(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) { return Load()->easy_perform(curl); }

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl* api = Load();
  return api ? api->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Libcurl* api = Load();
  return api ? api->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) Load()->slist_free_all(list);
}

}  // extern "C"
