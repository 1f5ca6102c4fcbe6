/*
 * Makes pairing codes from five random bytes, and normalizes, formats and compares codes given
 * with or without a dash after the fourth character. The random bytes, the packed integer and the
 * normalized strings used only inside a function are zeroed before their memory is released.
 */
#include "helper/auth/pairing_code.h"

#include "platform/crypto/crypto.h"
#include "platform/random/random.h"

#include <array>

namespace {

constexpr std::size_t kCodeBytes = 5;

// Wipes a code held in a local before its memory is given back. Codes are
// built in place and returned by name, never moved, so no copy is left behind
// in a moved-from short-string buffer.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::optional<std::string>& text) : text_(text) {}
  ~WipeOnExit() {
    if (text_) qv::platform::SecureZero(text_->data(), text_->size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::optional<std::string>& text_;
};

bool InAlphabet(char c) {
  // npos for every byte outside the alphabet, NUL and non-ASCII included.
  return QVPairingAlphabet.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> QVPairingCodeFromFiveBytes(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> code;
  if (bytes.size() != kCodeBytes) return code;
  std::uint64_t v = 0;
  // Packs the five bytes big-endian into the low 40 bits of v.
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  code.emplace(kQVPairingCodeLength, '\0');
  for (std::size_t i = 0; i < kQVPairingCodeLength; ++i) {
    (*code)[i] = QVPairingAlphabet[(v >> (35 - 5 * i)) & 31];
  }
  qv::platform::SecureZero(&v, sizeof v);
  return code;
}

std::optional<std::string> QVGeneratePairingCode() {
  std::array<std::uint8_t, kCodeBytes> bytes{};
  struct Wipe {
    std::array<std::uint8_t, kCodeBytes>& b;
    ~Wipe() { qv::platform::SecureZero(b.data(), b.size()); }
  } wipe{bytes};
  // On failure the guard still wipes the buffer.
  if (!qv::platform::RandomBytes(bytes)) return std::nullopt;
  return QVPairingCodeFromFiveBytes(bytes);
}

std::optional<std::string> QVNormalizePairingCode(std::string_view value) {
  std::optional<std::string> code(std::in_place);
  // A dash is dropped only at index 4 of a value one character longer than a code; any other value
  // is checked as it stands.
  if (value.size() == kQVPairingCodeLength + 1 && value[4] == '-') {
    code->reserve(kQVPairingCodeLength);
    code->append(value.substr(0, 4)).append(value.substr(5));
  } else {
    code->assign(value);
  }
  bool valid = code->size() == kQVPairingCodeLength;
  // Matching is exact, with no case folding.
  for (char c : *code) valid = valid && InAlphabet(c);
  if (!valid) {
    // An invalid value is wiped before the optional is emptied.
    qv::platform::SecureZero(code->data(), code->size());
    code.reset();
  }
  return code;
}

std::optional<std::string> QVDisplayPairingCode(std::string_view value) {
  std::optional<std::string> stored = QVNormalizePairingCode(value);
  const WipeOnExit wipe(stored);
  std::optional<std::string> display;
  if (!stored) return display;
  display.emplace();
  display->reserve(kQVPairingCodeLength + 1);
  display->append(*stored, 0, 4).append(1, '-').append(*stored, 4, 4);
  return display;
}

bool QVPairingCodesEqual(std::string_view a, std::string_view b) {
  std::optional<std::string> x = QVNormalizePairingCode(a);
  const WipeOnExit wipeX(x);
  std::optional<std::string> y = QVNormalizePairingCode(b);
  const WipeOnExit wipeY(y);
  // A malformed code never equals anything, not even an identical malformed one.
  if (!x || !y) return false;
  return qv::platform::ConstantTimeEqual(qv::platform::AsBytes(*x), qv::platform::AsBytes(*y));
}
