/*
 * Performs one HTTPS request with libcurl to the configured base, or the vendor host: a POST to
 * the ticket path or a GET of the package path. The caller's headers are checked, then copied into
 * a header list that is wiped when freed. The options allow only HTTPS over HTTP/1.1, with no
 * redirects, proxies or netrc, and verify against the process's shared trust store. A Transfer
 * receives libcurl's header, body and progress callbacks on the calling thread. It streams the
 * body into the sink when one is given, and otherwise buffers it into room allocated up front.
 */
#include "helper/downloads/client/curl_installer_http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "helper/downloads/client/response_fields.h"
#include "helper/downloads/failure.h"
#include "helper/exchange/transport/curl_memory.h"
#include "helper/exchange/transport/trust_store.h"
#include "helper/exchange/transport/vendor.h"
#include "helper/exchange/utf8.h"

namespace qv::downloads {
namespace {

// The handle is released on every exit from request, including any Need that fails after
// curl_easy_init.
struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A libcurl header list whose copies are wiped before they are freed: the bearer
// credential and the download token are among the lines.
class WipedHeaderList {
 public:
  WipedHeaderList() = default;
  WipedHeaderList(const WipedHeaderList&) = delete;
  WipedHeaderList& operator=(const WipedHeaderList&) = delete;
  // curl_slist_append keeps its own copy of each line, so each copy is erased up to its NUL before
  // the list is freed.
  ~WipedHeaderList() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      foundation::eraseMemory(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list_);
  }
  // When curl_slist_append fails it returns null and the existing list stays unchanged, still
  // owned here and freed by the destructor.
  [[nodiscard]] bool append(const char* line) {
    curl_slist* extended = curl_slist_append(list_, line);
    if (extended == nullptr) return false;
    list_ = extended;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// These are the characters allowed in an HTTP field name. The final check is needed because strchr
// also finds the string's own terminating NUL when c is 0.
bool IsTokenCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// What the three callbacks share for one transfer. Touched only on the calling thread.
struct Transfer {
  // A buffered transfer allocates bufferedBodyLimit bytes up front; a streamed one reserves
  // nothing.
  Transfer(const CurlInstallerHTTPOptions& options, const DownloadSink* sink, const CancelledCallback& cancelled)
      : fields(options.headerByteLimit),
        sink(sink),
        cancelled(cancelled),
        body(sink == nullptr ? options.bufferedBodyLimit : 0) {}

  ResponseFields fields;
  const DownloadSink* sink;
  const CancelledCallback& cancelled;
  foundation::Secret body;  // room for the whole buffered body, wiped when dropped
  std::size_t bodyLength = 0;
  bool sinkRefused = false;

  bool isCancelled() const {
    try {
      return cancelled();
    } catch (...) {  // nothing may be thrown through libcurl; a broken callback stops the transfer
      return true;
    }
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t length = size * count;
    // Any count other than length makes libcurl abort the transfer, so a line that fields refuses
    // ends the request.
    return static_cast<Transfer*>(self)->fields.addLine({data, length}) ? length : 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    // A cancellation seen between chunks stops the transfer at once by returning 0.
    if (transfer.isCancelled()) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (transfer.sink != nullptr) {
      bool taken = false;
      try {
        taken = (*transfer.sink)({bytes, length});
      } catch (...) {
        taken = false;
      }
      if (!taken) {
        // The flag lets request fail this transfer by the sink's refusal, whatever libcurl
        // reports.
        transfer.sinkRefused = true;
        return 0;
      }
      return length;
    }
    // The limit is written as a subtraction so it cannot overflow: with size 1024 and bodyLength
    // 1000, a 30-byte chunk exceeds the 24 bytes left, returns 0, and aborts the transfer.
    if (length > transfer.body.size() - transfer.bodyLength) return 0;
    std::memcpy(transfer.body.mutableData() + transfer.bodyLength, bytes, length);
    transfer.bodyLength += length;
    return length;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort, so cancellation also reaches a transfer that is
    // stalled and receiving no body.
    return static_cast<Transfer*>(self)->isCancelled() ? 1 : 0;
  }
};

// Sockets are close-on-exec: other threads spawn tools while a download runs, and no
// child may inherit the connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Each connection verifies against the process's shared trust store rather than a
// bundle parsed again for it alone.
CURLcode UseTrustStore(CURL*, void* context, void* trust) {
  // A null store fails the connection's TLS setup with CURLE_SSL_CACERT_BADFILE.
  const exchange::X509StorePtr store = static_cast<exchange::TrustStore*>(trust)->acquire();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes its own reference on the store, so the context still holds it after this local
  // pointer is released.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store.get());
  return CURLE_OK;
}

}  // namespace

// A name must be a non-empty token. The value must be valid UTF-8 with no NUL, no line break (LF,
// VT, FF or CR), no NEL and no U+2028 or U+2029, since any of these could split or end the header
// line.
bool IsSendableHeader(std::string_view name, std::span<const std::uint8_t> value) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenCharacter(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!foundation::IsValidUTF8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0 || (c >= 0x0A && c <= 0x0D)) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return false;  // NEL
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return false;  // line and paragraph separators
    }
  }
  return true;
}

// With an empty base, requests go to the vendor host over HTTPS.
QVCurlInstallerHTTP::QVCurlInstallerHTTP(CurlInstallerHTTPOptions options) : options_(std::move(options)) {
  if (options_.base.empty()) options_.base = "https://" + std::string(exchange::kVendorHost);
}

DownloadResponse QVCurlInstallerHTTP::request(std::string_view method, const RequestHeaders& headers,
                                              std::optional<std::span<const std::uint8_t>> body,
                                              const DownloadSink& sink, const CancelledCallback& cancelled) {
  // Every transfer must be stoppable; without a way to ask, none is begun.
  Need(static_cast<bool>(cancelled), "DOWNLOAD_UNCONFIRMED");
  Need(exchange::CurlReady(), "NETWORK_UNAVAILABLE");
  const EasyHandle handle(curl_easy_init());
  Need(handle != nullptr, "NETWORK_UNAVAILABLE");

  // An empty sink function selects buffered mode.
  const DownloadSink* sinkOrNull = sink ? &sink : nullptr;
  Transfer transfer(options_, sinkOrNull, cancelled);
  const bool post = method == "POST";
  // Only "POST" goes to the ticket path; any other method is sent as a GET of the package path.
  const std::string url = options_.base + (post ? kTicketPath : kPackagePath);

  WipedHeaderList list;
  bool listed = true;
  for (const auto& [name, value] : headers) {
    Need(IsSendableHeader(name, value.bytes()), "INVALID_PRIVATE_CONTEXT");
    // The size covers name, the two-byte separator, value and one byte for the terminator that
    // curl_slist_append reads up to.
    foundation::Secret line(name.size() + 2 + value.size() + 1);
    auto* out = reinterpret_cast<char*>(line.mutableData());
    std::memcpy(out, name.data(), name.size());
    std::memcpy(out + name.size(), ": ", 2);
    // This copy is skipped for an empty value, whose data pointer need not be valid.
    if (value.size() > 0) std::memcpy(out + name.size() + 2, value.data(), value.size());
    // Once an append fails, listed stays false and the remaining appends are skipped by the
    // short-circuit.
    listed = listed && list.append(out);
  }
  // libcurl would otherwise ask for a 100-continue before a larger body.
  if (post && !headers.contains("Expect")) listed = listed && list.append("Expect:");
  Need(listed, "NETWORK_UNAVAILABLE");

  CURL* const task = handle.get();
  bool ok = true;
  // After the first setopt that fails, later calls are skipped; the single check of ok below
  // covers them all.
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(task, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS,
      static_cast<long>((sinkOrNull != nullptr ? options_.streamedTimeout : options_.bufferedTimeout).count()));
  set(CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytesPerSecond);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.lowSpeedTime.count()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  // libcurl loads no certificates of its own; UseTrustStore supplies them.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
  set(CURLOPT_SSL_CTX_DATA,
      static_cast<void*>(options_.caFile.empty() ? &exchange::SystemTrustStore()
                                                 : &exchange::TrustStoreForFile(options_.caFile)));
  // Declared outside the if block so the list outlives curl_easy_perform. The "::" prefix leaves
  // the source host and port empty, which matches any host and port.
  WipedHeaderList connectTo;
  if (!options_.connectTo.empty()) {
    const std::string entry = "::" + options_.connectTo;
    ok = ok && connectTo.append(entry.c_str());
    set(CURLOPT_CONNECT_TO, connectTo.get());
  }
  // An empty body still gets a non-null pointer with size 0, because a null POSTFIELDS makes
  // libcurl read the body through its read callback instead.
  static const std::uint8_t kNothing = 0;
  if (post) {
    const auto bytes = body.value_or(std::span<const std::uint8_t>());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, static_cast<const void*>(bytes.empty() ? &kNothing : bytes.data()));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  Need(ok, "NETWORK_UNAVAILABLE");

  const CURLcode result = curl_easy_perform(task);
  long status = 0;
  // The status is read before the result is checked; it stays 0 when no response arrived.
  curl_easy_getinfo(task, CURLINFO_RESPONSE_CODE, &status);
  // A response is returned only when libcurl finished without error and the sink accepted every
  // chunk.
  Need(result == CURLE_OK && !transfer.sinkRefused, "DOWNLOAD_UNCONFIRMED");

  DownloadResponse response;
  response.status = status;
  response.headers = transfer.fields.take();
  // Only the bodyLength bytes received are copied out; the full preallocated buffer is erased with
  // transfer.
  if (sinkOrNull == nullptr) response.body = foundation::Secret(transfer.body.data(), transfer.bodyLength);
  return response;
}

}  // namespace qv::downloads
