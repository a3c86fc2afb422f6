#include "effects/download.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/owned.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/effects.hpp"

namespace trelvik::effects {
namespace detail {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{300};

// libcurl's global set-up must happen once, before any thread uses it.
void InitCurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// The usual reason phrase of a status code, for answers whose status line
// carries none (HTTP/2 has no reason phrases).
std::string_view Reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "404 Not Found" from the status line "HTTP/1.1 404 Not Found"; the reason
// is filled in from the code when the line has none.
std::string StatusText(std::string_view status_line, long code) {
  const size_t space = status_line.find(' ');
  std::string_view rest = space == std::string_view::npos ? "" : status_line.substr(space + 1);
  rest = core::TrimSpace(rest);
  const std::string number = std::to_string(code);
  if (rest.starts_with(number) && core::TrimSpace(rest.substr(number.size())).size() > 0) {
    return std::string(rest);
  }
  std::string out = number;
  if (auto reason = Reason(code); !reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::string status_line;  // of the latest answer (redirects each have one)
  bool stopped = false;     // the sink asked to stop
  bool unwanted = false;    // the body of an answer other than 200 was refused
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t->status_line = std::string(core::TrimSpace(line));
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    // Returning less than was handed over ends the transfer.
    t->unwanted = true;
    return 0;
  }
  if (!(*t->sink)(std::string_view(data, size * count))) {
    t->stopped = true;
    return 0;
  }
  return size * count;
}

// The text of a transport failure, naming the address asked for.
Error TransportError(CURL* curl, CURLcode rc, const std::string& url, const char* errbuf) {
  std::string why = errbuf[0] != '\0' ? std::string(core::TrimSpace(errbuf)) : curl_easy_strerror(rc);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    const char* where = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &where);
    why = "refused a redirect to " + std::string(where ? where : "another address") +
          ": only https addresses are followed";
  }
  return Error("GET " + url + ": " + why);
}

}  // namespace

Outcome HttpsGet(const Request& req, const BodySink& sink) {
  InitCurlOnce();
  Outcome out;
  core::Owned<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) {
    out.failure = Error("GET " + req.url + ": could not set up the transfer");
    return out;
  }
  core::Owned<curl_slist, curl_slist_free_all> headers;
  for (const auto& h : req.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) {
      out.failure = Error("GET " + req.url + ": out of memory");
      return out;
    }
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t{curl.get(), &sink};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // https only, for the first address and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: other threads run
  if (req.max_size) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_size));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.reply.code);
  if (out.reply.code != 0) out.reply.status = StatusText(t.status_line, out.reply.code);
  out.stopped = t.stopped;
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    // Only the size of a body that was wanted counts; another answer's
    // status speaks for itself.
    out.too_large = out.reply.code == 200;
  } else if (rc != CURLE_OK && !t.stopped && !t.unwanted) {
    out.failure = TransportError(c, rc, req.url, errbuf);
  }
  return out;
}

namespace {

struct Collected {
  std::string* body;
  std::uint64_t cap;
  bool cut = false;
};

size_t OnCollect(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t n = size * count;
  const std::uint64_t room = c->cap > c->body->size() ? c->cap - c->body->size() : 0;
  if (n > room) {
    c->body->append(data, static_cast<size_t>(room));
    c->cut = true;
    return 0;  // ends the transfer; what was read stands
  }
  c->body->append(data, n);
  return n;
}

// Keeps the header lines of the last answer: a new status line starts over.
size_t OnExchangeHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  headers->emplace_back(core::AsciiLower(core::TrimSpace(line.substr(0, colon))),
                        std::string(core::TrimSpace(line.substr(colon + 1))));
  return n;
}

// Counts the requests one exchange sends. libcurl sends a request again, on a
// fresh connection, when a reused connection closes before any answer came
// (and after an HTTP/2 stream was refused); a signed request sent again would
// arrive twice, so such a resend ends the exchange instead. A following
// redirect is a new request: it comes with a higher redirect count.
struct Sends {
  CURL* handle = nullptr;
  long redirects = -1;  // the redirect count of the last request sent
  bool refused = false;
};

int OnPrerequest(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/, int /*local_port*/) {
  auto* sends = static_cast<Sends*>(user);
  long redirects = 0;
  curl_easy_getinfo(sends->handle, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == sends->redirects) {
    sends->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  sends->redirects = redirects;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Connection::~Connection() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

ExchangeOutcome Send(const Exchange& ex, Connection* reuse) {
  InitCurlOnce();
  ExchangeOutcome out;
  const std::string what = ex.method + " " + ex.url;
  // A kept handle is left without options after each exchange but keeps
  // its open connections.
  std::unique_lock<std::mutex> kept;
  if (reuse != nullptr) kept = std::unique_lock(reuse->mu_, std::try_to_lock);
  core::Owned<CURL, curl_easy_cleanup> own;
  CURL* c = nullptr;
  if (kept.owns_lock()) {
    if (reuse->handle_ == nullptr) reuse->handle_ = curl_easy_init();
    c = static_cast<CURL*>(reuse->handle_);
  } else {
    own.reset(curl_easy_init());
    c = own.get();
  }
  if (c == nullptr) {
    out.failure = Error(what + ": could not set up the transfer");
    return out;
  }
  core::Owned<curl_slist, curl_slist_free_all> headers;
  // No "Expect: 100-continue" before a body: a server that does not answer
  // it would hold each request up by a second.
  std::vector<std::string> lines = ex.headers;
  lines.push_back("Expect:");
  for (const auto& h : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) {
      out.failure = Error(what + ": out of memory");
      return out;
    }
    (void)headers.release();
    headers.reset(grown);
  }
  Collected collected{&out.body, ex.body_cap};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  if (ex.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, ex.allow_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, ex.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ex.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ex.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnCollect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnExchangeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  Sends sends{.handle = c};
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnPrerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &sends);

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.code);
  if (rc != CURLE_OK && !(collected.cut && rc == CURLE_WRITE_ERROR)) {
    std::string why = sends.refused ? "the connection closed before an answer came; the request was not sent again"
                      : errbuf[0] != '\0' ? std::string(core::TrimSpace(errbuf))
                                          : curl_easy_strerror(rc);
    out.failure = Error(what + ": " + why);
    // A status that arrived means the answer broke off while it was read.
    out.body_broken = out.code > 0;
  }
  // The kept handle must not hold on to this call's buffers and lists.
  if (kept.owns_lock()) curl_easy_reset(c);
  return out;
}

std::optional<FetchFailure> FetchToFile(Request req, const std::string& dest, std::uint64_t cap,
                                        int mode) {
  req.max_size = cap;
  std::optional<core::TempFile> part;
  std::optional<Error> file_error;
  std::uint64_t received = 0;
  bool too_large = false;

  // The new file beside the destination, made when the first piece of a 200
  // answer arrives (or at the end, for an empty body).
  auto open_part = [&]() -> Status {
    if (part) return {};
    TRY(core::MakeDirs(core::Dir(dest), 0755));
    part.emplace(TRY(core::TempFile::Create(core::Join(core::Dir(dest), "." + core::Base(dest) + ".part-"))));
    return {};
  };
  auto sink = [&](std::string_view piece) {
    if (received + piece.size() > cap) {
      too_large = true;
      return false;
    }
    received += piece.size();
    Status wrote = open_part();
    if (wrote) wrote = core::WriteAll(part->fd(), piece);
    if (!wrote) {
      file_error = wrote.error();
      return false;
    }
    return true;
  };

  const Outcome got = HttpsGet(req, sink);
  // Once a 200 answer came, the destination is the one this transfer meant to
  // fill: whatever lay there before must not pass for it.
  auto fail = [&](FetchFailure f) -> std::optional<FetchFailure> {
    if (got.reply.code == 200) (void)::unlink(dest.c_str());
    return f;
  };
  if (too_large || got.too_large) return fail({FetchFailure::kTooLarge});
  if (file_error) return fail({FetchFailure::kFile, *file_error});
  if (got.failure) return fail({FetchFailure::kTransport, *got.failure});
  if (got.reply.code != 200) return FetchFailure{FetchFailure::kStatus, Error(), got.reply};

  Status done = open_part();
  if (done && ::fchmod(part->fd(), static_cast<mode_t>(mode)) != 0) done = Fail(Error::Errno("chmod " + part->path()));
  if (done) done = part->descriptor().Close();
  if (done && ::rename(part->path().c_str(), dest.c_str()) != 0) done = Fail(Error::Errno("rename onto " + dest));
  if (!done) return fail({FetchFailure::kFile, done.error()});
  part->Keep();
  return std::nullopt;
}

Status Download(std::string_view url, const std::string& dest, const Transport& transport) {
  if (TestMode()) {
    Record("download", std::string(url) + "\t" + dest);
    if (Fails("download")) return Fail("download failed (test)");
    (void)core::MakeDirs(core::Dir(dest), 0755);
    return core::ReplaceFile(dest, "installer recorded (test)\n", {.mode = 0755});
  }
  if (!url.starts_with("https://")) return Fail("only https downloads: " + std::string(url));

  Request req;
  req.url = std::string(url);
  req.timeout = transport.timeout.value_or(kDownloadTimeout);
  req.ca_file = transport.ca_file;
  auto failure = FetchToFile(std::move(req), dest, kDownloadCap, 0755);
  if (!failure) return {};
  switch (failure->kind) {
    case FetchFailure::kStatus:
      return Fail(std::string(url) + ": " + failure->reply.status);
    case FetchFailure::kTooLarge:
      return Fail("download larger than 16 MiB refused: " + std::string(url));
    case FetchFailure::kTransport:
    case FetchFailure::kFile:
      break;
  }
  return Fail(failure->error);
}

}  // namespace detail

Status Download(std::string_view url, const std::string& dest) {
  return detail::Download(url, dest, detail::Transport{});
}

}  // namespace trelvik::effects
