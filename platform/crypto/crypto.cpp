/*
 * Wraps OpenSSL's digest and HMAC calls so they return fixed-size arrays, and adds constant-time
 * comparison, wiping, and hex and base64 encoding. A digest that fails aborts the process, while a
 * failed HMAC wipes its output and returns nothing. SHA256Stream keeps one digest context for its
 * lifetime and resets it after each finish, so one object can hash several messages in turn.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace qv::platform {

SHA1Digest SHA1(Bytes data) {
  SHA1Digest out{};
  unsigned int size = 0;
  // The size check makes sure exactly 20 bytes were written; a short digest aborts just as a
  // failed call does.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != out.size()) {
    std::abort();  // a digest that cannot be computed is not a recoverable state
  }
  return out;
}

SHA256Digest SHA256(Bytes data) {
  SHA256Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    std::abort();
  }
  return out;
}

// Aborting here means update and finish never see a null or uninitialised context.
SHA256Stream::SHA256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void SHA256Stream::update(Bytes data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) std::abort();
}

SHA256Digest SHA256Stream::finish() {
  SHA256Digest out{};
  unsigned int size = 0;
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  // A finalised context accepts no more updates, so it is initialised again for the next message.
  if (EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size() ||
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::optional<SHA256Digest> HMACSHA256(Bytes key, Bytes data) {
  SHA256Digest out{};
  unsigned int size = 0;
  // OpenSSL refuses a null key pointer even for length 0.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* keyData = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &size) == nullptr ||
      size != out.size()) {
    // Wipes whatever the failed call may have written before reporting failure.
    SecureZero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp, whose pointers may be null here.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(void* data, std::size_t size) {
  // A null pointer or a zero size does nothing.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

std::string HexEncode(Bytes data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The byte 0xa7 gives 'a' then '7'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::string Base64Encode(Bytes data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves the exact padded length: 5 bytes give (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit indices, so 0x00 0x00 0x01 gives "AAAB".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A single leftover byte gives two characters and "==", so 0xff becomes "/w==".
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two leftover bytes give three characters and "=", so 0xff 0xff becomes "//8=".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace qv::platform
