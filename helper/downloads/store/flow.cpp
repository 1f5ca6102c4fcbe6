// The store's operations on downloads: BEGIN (download), the full verification of a
// staged package, RECONCILE and REVEAL.
#include "helper/downloads/failure.h"
#include "helper/downloads/client/curl_installer_http.h"
#include "helper/downloads/store/internal.h"
#include "helper/downloads/store/store.h"
#include "helper/downloads/verify/verify.h"
#include "helper/exchange/transport/vendor.h"
#include "helper/exchange/utf8.h"
#include "platform/files/files.h"
#include "platform/regex/regex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <stdexcept>

namespace qv::downloads {

using qv::platform::ScopedFD;
using nlohmann::json;

namespace detail {

// Example: "1970-01-01T00:00:00Z" has length 20 and gives 0. "2000-01-01T02:00:00+02:00" has
// length 25 and gives the same instant as "2000-01-01T00:00:00Z".
std::optional<std::int64_t> InternetTime(std::string_view text) {
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  // Returns -1 for any non-digit, which every range check below rejects.
  const auto digits = [&](std::size_t at, std::size_t count) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The separator positions are fixed, so a field of any other width, such as a five-digit year,
  // cannot pass in either length.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Example: 2023-02-29 is refused because 2023 is not a leap year, while 2024-02-29 passes. 1900
  // is not a leap year and 2000 is.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::int64_t offset = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    const int hours = digits(20, 2), minutes = digits(23, 2);
    if ((text[19] != '+' && text[19] != '-') || text[22] != ':' || hours < 0 || hours > 23 || minutes < 0 ||
        minutes > 59) {
      return std::nullopt;
    }
    // The offset is subtracted at the end, so local 02:00 at +02:00 becomes 00:00 UTC.
    offset = (text[19] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  }
  // Days from the civil date (proleptic Gregorian), March-based years.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  // Months are counted from March, so February, with its variable length, falls last in the year.
  // Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. The subtraction makes 1970-01-01 day 0: 4*146097 + 135080
  // - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace detail

namespace {

using detail::kReadFlags;

// A release set id has 1 to 80 characters and starts with a letter or digit.
constexpr char kReleaseSetPattern[] = "^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$";
// This is the form download builds from a UUID by dropping its dashes.
constexpr char kReceiptPattern[] = "^[a-f0-9]{32}$";
constexpr std::size_t kMaxTicketBody = 8192;
// A ticket is accepted only if it expires at most this many seconds after now.
constexpr std::int64_t kLongestTicket = 301;  // seconds

bool Staged(const std::string& state) { return state == "VERIFIED" || state == "VERIFYING"; }

// The value at `key` of an object, or null.
const json& At(const json& object, const char* key) {
  // A static null is returned by reference for a missing key or a non-object, so callers can
  // compare the result without checking first.
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Anything but a string reads as empty, so comparisons against it fail instead of throwing.
std::string Text(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A whole number of at least 1, as the offer's package size.
std::optional<std::uint64_t> Size(const json& value) {
  // A positive integer may be held as signed or unsigned, so both forms are accepted. Zero,
  // negatives, fractions and non-numbers give nothing.
  if (value.is_number_unsigned()) {
    const auto size = value.get<std::uint64_t>();
    if (size != 0) return size;
  } else if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The span views the text's bytes without copying, so the text must outlive it, as ticketBody does
// across the request.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The offer of the release set passes only when it names it, is for this platform and,
// when `installer` is given, offers exactly that installer.
void CheckOffer(const std::optional<json>& offer, const std::string& releaseSetId, const json* installer) {
  // The installer is compared as a whole object, so a change in any field, such as size or digest,
  // fails.
  Need(offer.has_value() && offer->is_object() && At(*offer, "release_set_id") == releaseSetId &&
           At(*offer, "platform") == "macos" && (installer == nullptr || At(*offer, "installer") == *installer),
       "OFFER_NOT_AUTHENTICATED");
}

// The download ticket's token, after the reply's text and values passed.
std::string CheckedTicket(std::string_view text, std::chrono::system_clock::time_point now) {
  // A backslash is refused outright, so no escape sequence can hide a key from the name scan
  // below.
  Need(qv::foundation::IsValidUTF8(text) && text.find('\\') == std::string_view::npos, "INVALID_TICKET_REPLY");
  const std::optional<std::vector<std::string>> names =
      qv::platform::RegexAllCaptures(R"re("([a-z_]+)"\s*:)re", text, 1);
  Need(names.has_value(), "INVALID_TICKET_REPLY");
  std::set<std::string> seen;
  for (const std::string& name : *names) Need(seen.insert(name).second, "INVALID_TICKET_REPLY");
  Need(names->size() == 6, "INVALID_TICKET_REPLY");

  json ticket;
  try {
    ticket = json::parse(text);
  } catch (const json::exception&) {
    ticket = nullptr;  // Shape refuses it
  }
  Shape(ticket, {"release_set_contract_version", "token", "token_header", "contract_header", "download_url",
                 "expires_at"});
  const json& version = ticket["release_set_contract_version"];
  // The token must be 43 letters, digits, _ or -. The download URL must equal the helper's own
  // package URL, not merely be well formed.
  Need(version.is_number() && version == 1 && Match(ticket["token"], "^[A-Za-z0-9_-]{43}$") &&
           ticket["token_header"] == "X-Download-Token" && ticket["contract_header"] == "X-Release-Set-Contract" &&
           ticket["download_url"] == PackageURL(),
       "INVALID_TICKET_REPLY");

  const std::optional<std::int64_t> expires = detail::InternetTime(Text(ticket["expires_at"]));
  Need(expires.has_value(), "TICKET_EXPIRED_OR_INVALID");
  // Example: an expiry 300 seconds after now passes. One at now, 302 seconds ahead, or in the past
  // fails.
  const auto ahead = std::chrono::system_clock::time_point(std::chrono::seconds(*expires)) - now;
  Need(ahead > std::chrono::system_clock::duration::zero() && ahead <= std::chrono::seconds(kLongestTicket),
       "TICKET_EXPIRED_OR_INVALID");
  return ticket["token"].get<std::string>();
}

// Where the package's bytes go while they arrive. The client calls it on its own
// thread inside the request; it must not throw.
struct Sink {
  // The .part file's descriptor. It is not owned here; download's ScopedFD closes it.
  int fd = -1;
  // The expected total in bytes, taken from the offer.
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  // Set on the first refused chunk. download raises it once the request returns.
  std::optional<Failure> failure;

  bool take(std::span<const std::uint8_t> chunk) noexcept {
    try {
      // Written as size - count, which cannot underflow while count stays at most size. Example:
      // with size 100 and count 90, a 20-byte chunk exceeds the 10 bytes left and raises
      // SIZE_MISMATCH.
      Need(chunk.size() <= size - count, "SIZE_MISMATCH");
      Put(fd, {reinterpret_cast<const char*>(chunk.data()), chunk.size()});
      count += chunk.size();
      return true;
    } catch (const Failure& refused) {
      // Failures are stored rather than thrown, because take is noexcept and runs inside the
      // client.
      failure = refused;
    } catch (...) {
      failure = Failure("STAGING_WRITE_FAILED");
    }
    return false;
  }
};

}  // namespace

const std::string& PackageURL() {
  // Built once on first use; every later call returns the same string.
  static const std::string url = "https://" + std::string(exchange::kVendorHost) + kPackagePath;
  return url;
}

InstallerDownloads::InstallerDownloads(Snapshot snapshot, Offer offer, Cancelled cancelled,
                                       StoreSurroundings surroundings)
    : InstallerDownloads(
          [] {
            // Without a home directory there is no staging root, so construction fails as unsafe
            // staging.
            const std::optional<std::string> root = DefaultStagingRoot();
            Need(root.has_value(), "UNSAFE_STAGING");
            return *root;
          }(),
          std::move(snapshot), std::move(offer), std::move(cancelled), std::make_shared<QVCurlInstallerHTTP>(),
          [](const std::string& path, const json& installer) { return VerifyPKG(path, installer, true); },
          std::move(surroundings)) {}

json InstallerDownloads::offerChecked(const json& record) const {
  const json& releaseSetId = At(record, "releaseSetId");
  // The release set id comes from the stored record, not from any request.
  Need(releaseSetId.is_string(), "INVALID_PRIVATE_STATE");
  const json& installer = At(record, "installer");
  // The offer is fetched again and must still offer exactly the installer object saved in the
  // record.
  CheckOffer(offer_(releaseSetId.get<std::string>()), releaseSetId.get<std::string>(), &installer);
  return installer;
}

json InstallerDownloads::verified(json& record, const std::string& name, const json& context) const {
  return verify(record, name, context, nullptr);
}

json InstallerDownloads::verify(json& record, const std::string& name, const json& context,
                                bool* packageMissing) const {
  // A record made under a different binding is not verified at all.
  Need(At(record, "binding") == binding(context), "BINDING_CHANGED");
  const json installer = offerChecked(record);
  Need(Match(At(record, "receiptId"), kReceiptPattern), "INVALID_PRIVATE_STATE");
  const std::string package = record["receiptId"].get<std::string>() + ".pkg";

  ScopedFD fd(::openat(dir_.get(), package.c_str(), kReadFlags));
  if (!fd.valid()) {
    // Only an open that failed because the file does not exist counts as missing. reconcile uses
    // this to tell a deleted package from other errors.
    if (packageMissing != nullptr) *packageMissing = errno == ENOENT;
    throw Failure("DOWNLOAD_UNCONFIRMED");
  }
  // The package must be a private, single-link regular file. Its status is kept for comparison
  // after native verification.
  const struct stat before = Checked(fd.get(), false, true);
  const std::optional<std::uint64_t> size = Size(At(installer, "size"));
  // Size and digest come from the installer that offerChecked just matched against the stored one.
  Need(size.has_value() && static_cast<std::uint64_t>(before.st_size) == *size, "FILE_CHANGED");
  Need(HashFD(fd.get()) == Text(At(installer, "sha256")), "FILE_CHANGED");
  // The snapshot is re-read so that any change during hashing stops things before the verifier
  // runs.
  bound(context);

  // The verifier gets a path, not the descriptor. The checks after it require the descriptor's
  // file to be unchanged and the root to still sit at its path, which ties the file verified by
  // path to the one hashed.
  const json result = verifier_(root_ + "/" + package, installer);
  Need(At(result, "signatureVerified") == true && At(result, "notarizationVerified") == true,
       "NATIVE_VERIFICATION_FAILED");
  struct stat after {};
  Need(::fstat(fd.get(), &after) == 0 && Same(before, after), "FILE_CHANGED");
  rootGuard();
  bound(context);
  // VERIFIED is saved only after every check has passed, and the receipt is built from that saved
  // record.
  record["state"] = "VERIFIED";
  save(record, name);
  return publicReceipt(record);
}

json InstallerDownloads::download(const json& payload) const {
  // The payload must be exactly {"releaseSetId": <id>}.
  Shape(payload, {"releaseSetId"});
  Need(Match(payload["releaseSetId"], kReleaseSetPattern), "INVALID_REQUEST");
  const std::string releaseSetId = payload["releaseSetId"].get<std::string>();
  // Everything after this runs under the store's exclusive lock; a concurrent download, reconcile
  // or reveal raises DOWNLOAD_BUSY.
  const Lock held = lock();
  const json context = this->context();
  // Records are named by the SHA-256 of the release set id, as 64 hex digits plus .json, which is
  // the form KindOf expects.
  const std::string name = Digest(releaseSetId) + ".json";

  if (std::optional<json> existing = load(name)) {
    Need(At(*existing, "releaseSetId") == releaseSetId, "INVALID_PRIVATE_STATE");
    // An unfinished record blocks a new download; only a staged record is verified again here.
    Need(Staged(Text(At(*existing, "state"))), "DOWNLOAD_UNCONFIRMED");
    return verified(*existing, name, context);  // nothing is downloaded again
  }

  // The preflight: whatever fails here leaves nothing behind, so the caller may simply
  // ask again; the cause travels as the detail.
  json record;
  json installer;
  std::uint64_t size = 0;
  std::string ticketBody;
  try {
    const std::optional<json> offer = offer_(releaseSetId);
    CheckOffer(offer, releaseSetId, nullptr);
    // The offer is present here, because CheckOffer passed.
    installer = At(*offer, "installer");
    // The installer must be a macOS package from the helper's own package URL, with a 64-digit
    // lower-case SHA-256 and a positive size.
    const std::optional<std::uint64_t> offered = Size(At(installer, "size"));
    Need(At(installer, "kind") == "macos_pkg" && At(installer, "download_url") == PackageURL() &&
             Match(At(installer, "sha256"), "^[a-f0-9]{64}$") && offered.has_value(),
         "INVALID_OFFER");
    size = *offered;
    const std::string currentBinding = binding(context);
    quota(held, size, name, currentBinding);  // only decides: nothing is removed yet
    bound(context);

    // The receipt id is a fresh UUID, lower-cased with its dashes dropped: 36 characters minus 4
    // dashes leaves 32 hex digits.
    std::optional<std::string> uuid = detail::NewUUID();
    // This is not a Failure, so the catch below reports it as PREFLIGHT_FAILED.
    if (!uuid) throw std::runtime_error("no random identifier");
    std::string receiptId;
    for (char c : *uuid) {
      if (c != '-') receiptId.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // The record keeps the whole installer object, so later checks can compare the current offer
    // against it.
    record = {{"schema", 1},           {"releaseSetId", releaseSetId}, {"receiptId", receiptId},
              {"binding", currentBinding}, {"installer", installer},    {"state", "PREPARED"}};
    // The package request carries these as header texts.
    Need(At(context["request"], detail::kInstallationIDKey).is_string() &&
             At(context["request"], "device_hash").is_string(),
         "INVALID_PRIVATE_CONTEXT");
    // The ticket body is the snapshot's request with the release set id added.
    json body = context["request"];
    body["release_set_id"] = releaseSetId;
    ticketBody = JSON(body);
    // The body's length is bounded before anything is sent.
    Need(ticketBody.size() <= kMaxTicketBody, "INVALID_PRIVATE_CONTEXT");
    bound(context);
    // The last act of the preflight: the room is made only once nothing else can
    // stop the download before its record is saved.
    reclaim(held, size, name, currentBinding);
  } catch (const Failure& failure) {
    // Every preflight failure becomes DOWNLOAD_NOT_DISPATCHED with the original code as its
    // detail. A Failure with an empty code gets PREFLIGHT_FAILED.
    throw Failure("DOWNLOAD_NOT_DISPATCHED", failure.code().empty() ? "PREFLIGHT_FAILED" : failure.code());
  } catch (...) {
    throw Failure("DOWNLOAD_NOT_DISPATCHED", "PREFLIGHT_FAILED");
  }

  // Both saves come before anything is sent, so an interruption always leaves a record.
  save(record, name);
  // TICKET_DISPATCHED is saved before the POST, so a reply that never arrives leaves a record in
  // that state.
  record["state"] = "TICKET_DISPATCHED";
  save(record, name);

  // context() has already required the credential to be a non-empty string.
  const std::string authorization = "Bearer " + context["credential"].get<std::string>();
  RequestHeaders ticketHeaders;
  ticketHeaders.emplace("Authorization", HeaderValue(authorization));
  ticketHeaders.emplace("Content-Type", HeaderValue("application/json"));
  // The ticket request sends the body without a sink and takes cancellation from cancelled_.
  const DownloadResponse ticketReply = http_->request("POST", ticketHeaders, Bytes(ticketBody), nullptr, cancelled_);
  // Any status other than 201 leaves the record in TICKET_DISPATCHED and raises
  // DOWNLOAD_UNCONFIRMED.
  Need(ticketReply.status == 201, "DOWNLOAD_UNCONFIRMED");
  // Expiry is judged against surroundings_.now, which the constructor defaults to the system
  // clock.
  const std::string token = CheckedTicket(
      {reinterpret_cast<const char*>(ticketReply.body.data()), ticketReply.body.size()}, surroundings_.now());
  bound(context);

  const std::string receiptId = record["receiptId"].get<std::string>();
  const std::string partial = receiptId + ".part";
  const std::string package = receiptId + ".pkg";
  // O_EXCL refuses a .part that already exists. A failed open leaves -1, which Checked reports as
  // UNSAFE_STAGING.
  ScopedFD part(::openat(dir_.get(), partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  (void)Checked(part.get(), false, true);
  // STREAM_DISPATCHED is saved before the package request, so an interruption leaves a record
  // whose partial reconcile can find.
  record["state"] = "STREAM_DISPATCHED";
  save(record, name);

  const json& request = context["request"];
  const json& installation = request[detail::kInstallationIDKey];
  const json& device = request["device_hash"];
  RequestHeaders packageHeaders;
  packageHeaders.emplace("Authorization", HeaderValue(authorization));
  packageHeaders.emplace("X-Download-Token", HeaderValue(token));
  packageHeaders.emplace("X-Release-Set-Contract", HeaderValue("1"));
  // The preflight checked that the installation id and device hash are strings, so these
  // conversions do not fail here.
  packageHeaders.emplace(kInstallationHeader, HeaderValue(installation.get<std::string>()));
  packageHeaders.emplace("X-Device-Hash", HeaderValue(device.get<std::string>()));
  packageHeaders.emplace("X-Device-Hash-Version", HeaderValue("1"));
  // The sink writes into the .part file and refuses anything past the offered size.
  Sink sink;
  sink.fd = part.get();
  sink.size = size;
  const DownloadResponse packageReply = http_->request(
      "GET", packageHeaders, std::nullopt, [&sink](std::span<const std::uint8_t> chunk) { return sink.take(chunk); },
      cancelled_);
  // A refused chunk takes precedence over the HTTP status: its failure is raised first.
  if (sink.failure) throw *sink.failure;

  // A non-200 reply is saved as HTTP_REJECTED, which reconcile reports as unconfirmed instead of
  // verifying.
  if (packageReply.status != 200) {
    record["state"] = "HTTP_REJECTED";
    save(record, name);
    throw Failure("SIZE_OR_HTTP_MISMATCH");
  }
  const auto length = packageReply.headers.find("content-length");
  // Three counts must agree: the Content-Length header as exact decimal text, the offered size,
  // and the bytes written. Example: with size 100, header "100" and 100 bytes written, it passes;
  // header "0100" fails.
  Need(length != packageReply.headers.end() && length->second == std::to_string(size) && sink.count == size,
       "SIZE_OR_HTTP_MISMATCH");
  // The bytes are flushed to disk before they are hashed and the file renamed.
  Need(::fsync(part.get()) == 0, "HASH_MISMATCH");
  Need(HashFD(part.get()) == installer["sha256"].get<std::string>(), "HASH_MISMATCH");
  bound(context);
  // Only a rename reporting kDone counts. The folder is then synced so the new name is durable.
  Need(qv::platform::files::RenameExclusive(dir_.get(), partial.c_str(), dir_.get(), package.c_str()) ==
               qv::platform::files::RenameResult::kDone &&
           ::fsync(dir_.get()) == 0,
       "STAGING_WRITE_FAILED");
  // VERIFYING is saved before native verification, so an interrupted verify leaves a staged record
  // that reconcile verifies again.
  record["state"] = "VERIFYING";
  save(record, name);
  // The write descriptor is closed; verify reopens the .pkg read-only by its new name.
  part.reset();
  return verified(record, name, context);
}

Reconciled InstallerDownloads::reconcile(const json& payload) const {
  Shape(payload, {"releaseSetId"});
  Need(Match(payload["releaseSetId"], kReleaseSetPattern), "INVALID_REQUEST");
  const std::string releaseSetId = payload["releaseSetId"].get<std::string>();
  const Lock held = lock();
  const json context = this->context();
  const std::string name = Digest(releaseSetId) + ".json";
  std::optional<json> record = load(name);
  // Reconciling needs an existing record; without one it raises DOWNLOAD_UNCONFIRMED.
  Need(record.has_value(), "DOWNLOAD_UNCONFIRMED");

  // A record that only its own answer would ever meet again is retired, so that its
  // release set can be downloaded anew. Retiring needs a record whose files can be
  // named; any other stays as it is.
  const auto retirable = [&] { return Match(At(*record, "receiptId"), kReceiptPattern); };
  // Removes the record, partial and package under the held lock, and marks the result's third
  // field true.
  const auto retired = [&](json result, std::optional<std::string> failure) {
    retire(held, name);
    return Reconciled{std::move(result), std::move(failure), true};
  };

  if (At(*record, "binding") != binding(context)) {
    // Made under an earlier credential, installation or device: nothing can verify it.
    if (retirable()) return retired(nullptr, "DOWNLOAD_UNCONFIRMED");
    throw Failure("DOWNLOAD_UNCONFIRMED");
  }
  Need(At(*record, "releaseSetId") == releaseSetId, "INVALID_PRIVATE_STATE");
  const std::string state = Text(At(*record, "state"));
  const json unconfirmed = {{"status", "UNCONFIRMED"}};
  // An HTTP_REJECTED record is never verified. It reports UNCONFIRMED, and is retired when its
  // receipt id can name its files.
  if (state == "HTTP_REJECTED") {
    if (retirable()) return retired(unconfirmed, std::nullopt);
    return {unconfirmed, std::nullopt, false};
  }
  Need(retirable(), "INVALID_PRIVATE_STATE");
  const std::string receiptId = (*record)["receiptId"].get<std::string>();
  const std::string partial = receiptId + ".part";
  const std::string package = receiptId + ".pkg";

  struct stat status {};
  // When the package exists, reconcile gives the result of a full verify, and any failure there
  // propagates.
  if (::fstatat(dir_.get(), package.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return {verified(*record, name, context), std::nullopt, false};
  }
  // Any error other than absence means the folder cannot be trusted to answer.
  Need(errno == ENOENT, "UNSAFE_STAGING");

  bool partialPresent = false;
  {
    ScopedFD part(::openat(dir_.get(), partial.c_str(), kReadFlags));
    if (!part.valid()) {
      Need(errno == ENOENT, "UNSAFE_STAGING");
    } else {
      partialPresent = true;
      // A partial must pass the same file rules as a package before it is considered.
      const struct stat checked = Checked(part.get(), false, true);
      const json installer = offerChecked(*record);
      const std::optional<std::uint64_t> size = Size(At(installer, "size"));
      // A partial whose size and digest match the current offer is promoted, as download would
      // have done. A short or different partial falls through to the checks below.
      if (size && static_cast<std::uint64_t>(checked.st_size) == *size &&
          HashFD(part.get()) == Text(At(installer, "sha256"))) {
        bound(context);
        rootGuard();
        struct stat again {};
        // The file at the partial's name must still be the one that was hashed before it is
        // renamed.
        Need(::fstatat(dir_.get(), partial.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && Same(checked, again),
             "FILE_CHANGED");
        Need(qv::platform::files::RenameExclusive(dir_.get(), partial.c_str(), dir_.get(), package.c_str()) ==
                     qv::platform::files::RenameResult::kDone &&
                 ::fsync(dir_.get()) == 0,
             "STAGING_WRITE_FAILED");
        (*record)["state"] = "VERIFYING";
        save(*record, name);
        part.reset();
        return {verified(*record, name, context), std::nullopt, false};
      }
    }
  }

  // A record that never reached VERIFYING has no package to verify and nothing to promote, so it
  // is retired as UNCONFIRMED.
  if (!Staged(state)) return retired(unconfirmed, std::nullopt);
  bool packageMissing = false;
  try {
    // The package was absent at the check above, so this verify normally fails. packageMissing
    // records whether it failed because the file does not exist.
    return {verify(*record, name, context, &packageMissing), std::nullopt, false};
  } catch (const Failure& failure) {
    // The package is gone (the user moved or deleted it) and nothing is left to
    // promote: only a new download can bring the release set back.
    if (!packageMissing || partialPresent) throw;
    struct stat gone {};
    // Both names are checked again after the failure; if either exists now, the failure is raised
    // unchanged.
    const bool absent = ::fstatat(dir_.get(), package.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                        ::fstatat(dir_.get(), partial.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (!absent) throw;
    // The set is retired with a null result and the failure's code.
    return retired(nullptr, failure.code());
  }
}

json InstallerDownloads::reveal(const json& payload) const {
  Shape(payload, {"receiptId"});
  Need(Match(payload["receiptId"], kReceiptPattern), "INVALID_REQUEST");
  const std::string receiptId = payload["receiptId"].get<std::string>();
  const Lock held = lock();
  const json context = this->context();
  // Records are found by scanning the .json names, because those names derive from the release
  // set, not from the receipt.
  const std::optional<std::vector<std::string>> names =
      qv::platform::files::ListDirectory(dir_.get(), detail::kMaxListing);
  Need(names.has_value(), "UNSAFE_STAGING");
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    std::optional<json> record = load(name);
    if (!record || At(*record, "receiptId") != receiptId) continue;
    (void)verified(*record, name, context);
    bound(context);
    surroundings_.reveal(root_ + "/" + receiptId + ".pkg");
    return {{"status", "REVEAL_REQUESTED"}};
  }
  // No record in the folder names this receipt.
  throw Failure("UNKNOWN_RECEIPT");
}

}  // namespace qv::downloads
