/*
 * Reads the installation context from the keychain and derives the device digest. A read takes the
 * keychain item, bounds its size and parses it with the contract reader. It then copies each
 * member into a `QVInstallationContextRead`, whose destructor wipes the strings, and finally
 * checks the exact stored shape with `QVIsInstallationContext`. The digest reads the machine
 * identity file and takes an HMAC-SHA-256 with the fixed label, erasing the identity copy
 * afterwards.
 */
#include "helper/exchange/release_check/installation_context.h"

#include "helper/exchange/contract/constants.h"
#include "helper/exchange/contract/json.h"
#include "helper/exchange/foundation.h"
#include "helper/exchange/transport/broker_transport.h"
#include "platform/crypto/crypto.h"
#include "platform/posix/scoped_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::string_view kDeviceDigestLabel = "qv-talvern-device-digest/1";
constexpr std::size_t kMaxContextBytes = 4096;

bool IsLowerHex(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool QVIsInstallationContext(const nlohmann::json& context) {
  using namespace qv::configuration;
  // Exactly three members, so any extra member makes the context invalid even when the three
  // expected ones are present.
  if (!context.is_object() || context.size() != 3) return false;
  auto credential = context.find(accessCredentialKey);
  auto installation = context.find(installationIDKey);
  auto version = context.find(credentialVersionKey);
  if (credential == context.end() || installation == context.end() || version == context.end()) {
    return false;
  }
  if (!credential->is_string() || !installation->is_string()) return false;
  // The version must be an integer equal to 1; a float such as 1.0 fails `is_number_integer`.
  if (!version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  if (!qv::exchange::IsAccessCredential(credential->get_ref<const std::string&>())) return false;
  return IsLowerHex(installation->get_ref<const std::string&>(), 32);
}

QVInstallationContextRead QVReadInstallationContext(qv::platform::Keychain& keychain) {
  qv::foundation::Secret data;
  const auto status =
      keychain.copyMatching(kInstallationContextService, kInstallationContextAccount, &data);
  // An item that is not found gives neither a context nor a failure code.
  if (status == qv::platform::KeychainStatus::kItemNotFound) return {};
  if (status != qv::platform::KeychainStatus::kSuccess) return {std::nullopt, "SECURE_STORE_UNAVAILABLE"};
  // The size is bounded before parsing: an empty item or one over 4096 bytes is corrupt.
  if (data.size() == 0 || data.size() > kMaxContextBytes) return {std::nullopt, "SECURE_STORE_CORRUPT"};
  // The item is read with the contract's own reader, whose strings are reserved once and
  // wipe themselves; each member is then copied once, at its final size, into a read
  // that wipes its strings when released, failed reads included.
  QVInstallationContextRead read{nlohmann::json::object(), {}};
  try {
    const qv::v2::JSON stored = qv::v2::parse(reinterpret_cast<const char*>(data.data()), data.size());
    for (const auto& [key, value] : stored.members()) {
      // Only string and number members are copied; a boolean, null, array or object member makes
      // the item corrupt.
      if (value.isString()) (*read.context)[key] = std::string(value.textView());
      else if (value.isNumber()) (*read.context)[key] = value.number();
      else return {std::nullopt, "SECURE_STORE_CORRUPT"};  // no member of the stored form
    }
  } catch (const std::invalid_argument&) {
    return {std::nullopt, "SECURE_STORE_CORRUPT"};
  }
  if (!QVIsInstallationContext(*read.context)) return {std::nullopt, "SECURE_STORE_CORRUPT"};
  return read;
}

std::optional<std::string> QVDeviceDigest(const std::string& machineIDPath) {
  // `O_NOFOLLOW` refuses the file when its last path component is a symbolic link.
  qv::platform::ScopedFD fd(open(machineIDPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buffer[64];
  ssize_t n;
  do {
    // A single read of up to 64 bytes, retried only when a signal interrupts it.
    n = read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  // Also covers a failed read, where `n` is −1.
  if (n < 32) return std::nullopt;
  std::string identity(buffer, 32);
  // The file is 32 hex digits and a newline; anything else is not an identity.
  if (!IsLowerHex(identity, 32) || (n > 32 && buffer[32] != '\n') || n > 33) return std::nullopt;
  const auto mac = qv::platform::HMACSHA256(qv::platform::AsBytes(identity),
                                            qv::platform::AsBytes(kDeviceDigestLabel));
  // The identity copy is erased before the MAC result is examined, so it is erased even when the
  // MAC failed.
  qv::foundation::eraseMemory(identity.data(), identity.size());
  if (!mac) return std::nullopt;
  return qv::platform::HexEncode(*mac);
}
