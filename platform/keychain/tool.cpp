// qv-keychain: adds, finds and deletes generic-password items of the current
// user's keychain, for installation scripts and tests. Item data goes in as
// hex or base64 and comes out only when -w (hex) or -W (base64) asks for it.
#include "platform/crypto/crypto.h"
#include "platform/keychain/keychain.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using qv::foundation::Secret;
using qv::platform::Code;
using qv::platform::KeychainStatus;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 44;
constexpr int kExitDuplicate = 45;

constexpr char kUsage[] =
    "usage:\n"
    "  qv-keychain add-generic-password -s SERVICE -a ACCOUNT (-X HEX | -B BASE64) [-U]\n"
    "  qv-keychain find-generic-password -s SERVICE -a ACCOUNT [-w | -W]\n"
    "  qv-keychain delete-generic-password -s SERVICE -a ACCOUNT\n"
    "HEX or BASE64 given as - is read from the first line of standard input.\n"
    "-U replaces an existing item; -w prints the data as hex, -W as base64.\n";

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Secret> DecodeHex(std::string_view text) {
  // Odd-length text is rejected; each pair becomes one byte as hi << 4 | lo, so "3f" gives 3 * 16
  // + 15 = 63. Empty text yields an empty Secret, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  Secret out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.mutableData()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Maps the standard alphabet: A–Z to 0–25, a–z to 26–51, 0–9 to 52–61; '=' and anything else give
// -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; only the canonical text of the bytes is accepted.
std::optional<Secret> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // Each 4-character group holds 3 bytes, less one per '='; "TWE=" gives 4 / 4 * 3 - 1 = 2 bytes.
  Secret out(text.size() / 4 * 3 - pad);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  for (char c : body) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Trace of "TWE": 19, then 19 << 6 | 22 = 1238 reaches 12 bits, so it emits 1238 >> 4 = 77 and
    // keeps 6; then 6 << 6 | 4 = 388 emits 388 >> 2 = 97 and keeps 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.mutableData()[written++] = static_cast<std::uint8_t>(acc >> bits);
      // Keeps only the bits not yet emitted, so acc stays below 2^bits and never overflows.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover nonzero bits mean a non-canonical encoding: "TWF=" leaves 1 after its last byte and
  // is rejected, though it would decode to the same bytes as "TWE=".
  if (written != out.size() || acc != 0) return std::nullopt;
  return out;
}


const char* Describe(KeychainStatus s) {
  switch (s) {
    case KeychainStatus::kSuccess: return "success";
    case KeychainStatus::kItemNotFound: return "the item could not be found in the keychain";
    case KeychainStatus::kDuplicateItem: return "the item already exists in the keychain";
    case KeychainStatus::kParam: return "a service, account or data value is too long";
    case KeychainStatus::kIO: return "the keychain could not be read or written";
    case KeychainStatus::kNotAvailable: return "the keychain folder is missing or not private to this user";
    case KeychainStatus::kDecode: return "the keychain item is damaged";
    case KeychainStatus::kBusy: return "another process keeps the keychain locked";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown failure";
}

// Success maps to exit 0. Every failure is printed with Describe and Code. Not-found exits 44,
// duplicate 45, any other status 1.
int Report(const char* command, KeychainStatus s) {
  if (s == KeychainStatus::kSuccess) return 0;
  std::cerr << "qv-keychain: " << command << ": " << Describe(s) << " (" << Code(s) << ")\n";
  if (s == KeychainStatus::kItemNotFound) return kExitNotFound;
  if (s == KeychainStatus::kDuplicateItem) return kExitDuplicate;
  return kExitFailure;
}

struct Options {
  std::optional<std::string> service, account;
  // Points into argv itself, so the add path can erase the data where the process's arguments hold
  // it.
  char* dataArg = nullptr;
  char dataKind = 0;  // 'X' hex or 'B' base64
  bool replace = false;
  char print = 0;  // 'w' hex or 'W' base64
};

int Usage() {
  std::cerr << kUsage;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  const bool adding = command == "add-generic-password";
  const bool finding = command == "find-generic-password";
  const bool deleting = command == "delete-generic-password";
  if (!adding && !finding && !deleting) return Usage();

  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // -X and -B take a value only for add; for find or delete they fall through to Usage.
    const bool takesValue = flag == "-s" || flag == "-a" || (adding && (flag == "-X" || flag == "-B"));
    if (takesValue) {
      if (i + 1 >= argc) return Usage();
      char* value = argv[++i];
      if (flag == "-s") o.service = value;
      else if (flag == "-a") o.account = value;
      else {
        // A second -X or -B, even of the other kind, is a usage error.
        if (o.dataKind != 0) return Usage();
        // The flag letter, 'X' or 'B', chooses the decoder.
        o.dataKind = flag[1];
        o.dataArg = value;
      }
    } else if (adding && flag == "-U") {
      o.replace = true;
    } else if (finding && (flag == "-w" || flag == "-W")) {
      // -w and -W exclude each other, and each may appear once.
      if (o.print != 0) return Usage();
      o.print = flag[1];
    } else {
      return Usage();
    }
  }
  // Every command needs -s and -a; add also needs one data flag.
  if (!o.service || !o.account || (adding && o.dataKind == 0)) return Usage();

  auto keychain = qv::platform::FileKeychain::ForCurrentUser();

  if (deleting) return Report("delete", keychain->remove(*o.service, *o.account));

  if (finding) {
    Secret data;
    const KeychainStatus s = keychain->copyMatching(*o.service, *o.account, &data);
    if (s != KeychainStatus::kSuccess) return Report("find", s);
    // Without -w or -W only service, account and length are printed, never the data.
    if (o.print == 'w' || o.print == 'W') {
      std::string text = o.print == 'w' ? qv::platform::HexEncode(data.bytes()) : qv::platform::Base64Encode(data.bytes());
      std::cout << text << '\n';
      // The encoded copy is erased once written out.
      qv::foundation::eraseMemory(text.data(), text.size());
    } else {
      std::cout << "service: \"" << *o.service << "\"\naccount: \"" << *o.account
                << "\"\nlength: " << data.size() << '\n';
    }
    std::cout.flush();
    // Flushing first makes a failed write, such as to a closed pipe, show up in the stream state
    // and exit 1.
    return std::cout ? 0 : kExitFailure;
  }

  std::string text;
  // Room for the largest item up front, so growing leaves no copies behind.
  text.reserve(2 * qv::platform::kKeychainMaxDataLength + 2);
  if (std::string_view(o.dataArg) == "-") {
    // Nothing at all on standard input (a producer in a pipe that failed) must not
    // replace an item with an empty one.
    if (!std::getline(std::cin, text)) {
      std::cerr << "qv-keychain: add: no data on standard input\n";
      return kExitUsage;
    }
    // Drops the carriage return of a CRLF line so it is not taken as a data character.
    if (!text.empty() && text.back() == '\r') text.pop_back();
  } else {
    text = o.dataArg;
    // Leave nothing readable in the process's argument list.
    qv::foundation::eraseMemory(o.dataArg, std::strlen(o.dataArg));
  }
  // Any kind other than 'X' decodes as base64.
  std::optional<Secret> data = o.dataKind == 'X' ? DecodeHex(text) : DecodeBase64(text);
  // Erased whether or not decoding succeeded.
  qv::foundation::eraseMemory(text.data(), text.size());
  if (!data) {
    std::cerr << "qv-keychain: add: the data is not valid " << (o.dataKind == 'X' ? "hex" : "base64")
              << '\n';
    return kExitUsage;
  }
  KeychainStatus s = keychain->add(*o.service, *o.account, data->bytes());
  // With -U the add is tried first and update runs only on a duplicate. Without -U a duplicate
  // exits 45 and the existing item stays.
  if (s == KeychainStatus::kDuplicateItem && o.replace) {
    s = keychain->update(*o.service, *o.account, data->bytes());
  }
  return Report("add", s);
}
