/*
 * Runs each request on a fresh libcurl handle that blocks the calling thread until the reply is
 * complete. Both public calls go through Exchange, which has Prepare set the common options, adds
 * the JSON body for a POST and performs the transfer while Collect gathers the reply. HttpGetBytes
 * then insists on status 200, whereas HttpPost hands any status to its caller. Output strings for
 * the body are filled only on success.
 */
#include "launcher/Http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillgate {

namespace {

const char USER_AGENT[] = "quillgate/1.0";
constexpr long MAX_REDIRECTS = 10;

// Shared between Collect and Exchange during one transfer; tooLarge remembers why Collect stopped
// it, which libcurl's own result code cannot tell.
struct Sink {
  std::string* body;
  size_t maxBody;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The limit itself is allowed: with maxBody 10 and 8 bytes held, a piece of 2 fits and a piece
  // of 3 is refused whole.
  if (sink->body->size() + n > sink->maxBody) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The handle keeps plain pointers to sink and errorBuffer, so both must stay in place until the
// transfer is over. An empty handle means that libcurl could not make one.
Handle Prepare(const std::string& url, std::chrono::milliseconds timeout, const HttpOptions& options, Sink& sink,
               char* errorBuffer) {
  HttpGlobalInit();
  Handle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // the launcher has threads: no signals for time-outs
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // an empty proxy disables the proxy variables of the environment
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // The same list goes to the first address and to redirects, so an https request cannot be sent
  // on to plain http when httpsOnly is set.
  const char* protocols = options.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  return h;
}

// The size limit is tested first because libcurl reports it as a mere write error. The buffer adds
// detail when libcurl filled it, and is empty otherwise.
std::string TransportError(CURLcode code, const char* errorBuffer, const Sink& sink) {
  if (sink.tooLarge) return "respuesta de más de " + std::to_string(sink.maxBody) + " bytes";
  std::string e = curl_easy_strerror(code);
  if (errorBuffer[0]) e += std::string(": ") + errorBuffer;
  return e;
}

// One request (a POST of json when given, else a GET) with its reply read
// to the end; false on a transport error or the time-out.
bool Exchange(const std::string& url, std::chrono::milliseconds timeout, const HttpOptions& options,
              const std::string_view* json, long& status, std::string& reply, std::string& error) {
  std::string data;
  // Declared before the handle, as is the error buffer, so that they are destroyed after it.
  Sink sink{&data, options.maxBody};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Handle h = Prepare(url, timeout, options, sink, errorBuffer);
  if (!h) {
    error = "curl_easy_init failed";
    return false;
  }
  // libcurl does not copy the header list, so it is owned here until the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (json) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // The body is not copied either, so json must outlive the call. Its size is given explicitly
    // because a string_view need not end in a null byte.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, json->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  }
  CURLcode code = curl_easy_perform(h.get());
  if (code != CURLE_OK) {
    error = TransportError(code, errorBuffer, sink);
    return false;
  }
  status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  reply = std::move(data);
  return true;
}

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  // call_once makes concurrent first requests wait until the setup has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HttpGetBytes(const std::string& url, std::chrono::milliseconds timeout, const HttpOptions& options,
                  std::string& body, std::string& error) {
  long status = 0;
  std::string data;
  if (!Exchange(url, timeout, options, nullptr, status, data, error)) return false;
  // This is the status after any redirects; other success codes such as 204 are failures here too.
  if (status != 200) {
    error = "HTTP " + std::to_string(status) + " de " + url;
    return false;
  }
  body = std::move(data);
  return true;
}

bool HttpPost(const std::string& url, std::string_view json, std::chrono::milliseconds timeout,
              const HttpOptions& options, long& status, std::string& reply, std::string& error) {
  // Passing the address of json is what selects a POST; a null pointer would make it a GET.
  return Exchange(url, timeout, options, &json, status, reply, error);
}

}  // namespace quillgate
