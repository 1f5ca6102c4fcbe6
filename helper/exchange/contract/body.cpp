/*
 * Builds the release-check request body from the panel's request and the stored context, checking
 * each field first, and bridges between nlohmann::json and qv::v2::JSON. decode writes compact
 * JSON text into a buffer reserved once and bounded by the reader's limit, then parses it with
 * qv::v2::parse, and the text is wiped afterwards. QVConfigurationBody decodes both inputs, builds
 * the body and encodes it back, turning each exception into an error code.
 */
#include "helper/exchange/contract/checks.h"
#include "helper/exchange/contract/json_reader.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace qv::configuration {
namespace detail {

// Each pattern is compiled once, on first use, and shared after that.
const Pattern& versionPattern() {
  static const Pattern pattern("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)", Pattern::Mode::Whole);
  return pattern;
}

// Search mode finds a credential-shaped text or a private-key header anywhere in a value, not only
// as the whole value.
const Pattern& tokenPattern() {
  static const Pattern pattern(
      std::string(accessCredentialPrefix) + "[A-Za-z0-9_-]{43}|-----BEGIN [A-Z ]*PRIVATE KEY-----",
      Pattern::Mode::Search);
  return pattern;
}

bool version(const qv::v2::JSON& value) {
  // The length limit is checked before the pattern is run.
  return value.isString() && value.textView().size() < 51 && versionPattern().matches(value.textView());
}

bool text(const qv::v2::JSON& value, const Pattern& pattern) {
  return value.isString() && pattern.matches(value.textView());
}

namespace {

const Pattern& installationIDPattern() {
  static const Pattern pattern("[a-f0-9]{32}", Pattern::Mode::Whole);
  return pattern;
}

const Pattern& credentialPattern() {
  static const Pattern pattern(std::string(accessCredentialPrefix) + "[A-Za-z0-9_-]{43}", Pattern::Mode::Whole);
  return pattern;
}

const Pattern& digestPattern() {
  static const Pattern pattern("[a-f0-9]{64}", Pattern::Mode::Whole);
  return pattern;
}

// Collects serialised text in room reserved once: a reallocation would leave a copy of
// the stored context (it carries the access credential) behind unwiped. Text longer
// than the reader accepts is not kept at all.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // The room is reserved at kMaxText, and the check below keeps the size within it, so append
  // never reallocates while out_ starts empty.
  explicit BoundedText(std::string& out) : out_(out) { out_.reserve(qv::v2::detail::kMaxText); }

  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // Written as a subtraction so that size plus length cannot overflow; once too long, every
    // later write is dropped as well.
    if (tooLong_ || length > qv::v2::detail::kMaxText - out_.size()) {
      tooLong_ = true;
      return;
    }
    out_.append(s, length);
  }

  bool tooLong() const { return tooLong_; }

 private:
  std::string& out_;
  bool tooLong_ = false;
};

// Compact text, as dump() writes it, without dump()'s growing string. The serialiser
// passes string bytes through a buffer of its own, so its storage is wiped as well.
void serialise(const nlohmann::json& value, std::string& out) {
  using Serializer = nlohmann::detail::serializer<nlohmann::json>;
  // The serializer takes its output as a shared pointer to an adapter.
  auto sink = std::make_shared<BoundedText>(out);
  // Placement new into local storage lets Release destroy the serializer and wipe its bytes, its
  // own string buffer among them, even when dump throws.
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  struct Release {
    Serializer* serializer;
    unsigned char* storage;
    ~Release() {
      serializer->~Serializer();
      qv::foundation::eraseMemory(storage, sizeof(Serializer));
    }
  } release{new (storage) Serializer(sink, ' '), storage};
  // Not pretty, not ASCII-escaped, indent 0: the compact form.
  release.serializer->dump(value, false, false, 0);
  // Over the reader's limit: refused as the reader refuses it.
  if (sink->tooLong()) throw std::invalid_argument("REQUEST_INVALID");
}

}  // namespace
}  // namespace detail

using qv::v2::JSON;

JSON body(bool flag, const JSON& request, const JSON& context, std::string_view deviceDigest,
          std::string_view operatingSystemName) {
  using namespace detail;
  if (flag) fail("REQUEST_INVALID");

  if (!request.exact({"plugin_version", "photoshop_version"}) || !version(request.at("plugin_version")) ||
      !version(request.at("photoshop_version"))) {
    fail("REQUEST_INVALID");
  }

  const JSON& installationID = context.at(installationIDKey);
  if (!text(installationID, installationIDPattern())) fail("SECURE_STORE_CORRUPT");
  if (!text(context.at(accessCredentialKey), credentialPattern())) fail("SECURE_STORE_CORRUPT");
  // Only credential version 1 is accepted.
  if (context.at(credentialVersionKey).number() != 1) fail("SECURE_STORE_CORRUPT");

  // A digest must be exactly 64 lower-case hex characters.
  if (deviceDigest.size() != 64 || !digestPattern().matches(deviceDigest)) fail("DEVICE_ID_UNAVAILABLE");

  // Everything but the installation ID and the two versions is a fixed value or comes from the
  // caller's arguments.
  JSON::Object members;
  members.emplace(installationIDKey, installationID);
  members.emplace("device_hash", JSON(std::string(deviceDigest)));
  members.emplace("device_hash_version", JSON(1));
  members.emplace("operating_system", JSON(std::string(operatingSystemName)));
  members.emplace("photoshop_version", request.at("photoshop_version"));
  members.emplace("release_set_contract_version", JSON(1));
  members.emplace("current_plugin_version", request.at("plugin_version"));
  members.emplace("current_release_channel", JSON("stable"));
  members.emplace("helper_version", JSON(helperVersion));
  members.emplace("helper_protocol_version", JSON(2));
  members.emplace("current_release_set_id", JSON(nullptr));
  return JSON(std::move(members));
}

JSON decode(const nlohmann::json& value) {
  // Any top-level value other than an object or an array, such as a string or a number, is
  // refused.
  if (!value.is_object() && !value.is_array()) detail::fail("INVALID_SERVER_RESPONSE");
  std::string text;
  qv::v2::WipeString guard(text);  // the stored context carries the access credential
  detail::serialise(value, text);
  return qv::v2::parse(text);
}

nlohmann::json encode(const JSON& value) {
  // The text passes through qv::v2::stringify and nlohmann::json::parse, and the guard wipes it.
  std::string text = qv::v2::stringify(value);
  qv::v2::WipeString guard(text);
  return nlohmann::json::parse(text);
}

}  // namespace qv::configuration

std::optional<nlohmann::json> QVConfigurationBody(bool flag, const nlohmann::json& request,
                                                  const nlohmann::json& context, std::string_view deviceDigest,
                                                  std::string* errorCode) {
  // A success leaves the code empty, so a caller can tell the two results apart by the optional
  // alone.
  if (errorCode != nullptr) errorCode->clear();
  try {
    const qv::v2::JSON decodedRequest = qv::configuration::decode(request);
    const qv::v2::JSON decodedContext = qv::configuration::decode(context);
    return qv::configuration::encode(qv::configuration::body(flag, decodedRequest, decodedContext, deviceDigest,
                                                             qv::configuration::operatingSystem));
  } catch (const qv::configuration::Error& e) {
    if (errorCode != nullptr) *errorCode = e.what();
  } catch (...) {
    if (errorCode != nullptr) *errorCode = "INVALID_SERVER_RESPONSE";
  }
  return std::nullopt;
}
