// Drives one local-auth exchange for the cross-language check of the MAC input:
//   local_auth_vector CLIENT_ID_HEX SESSION_ID_HEX CLIENT_NONCE_HEX HELPER_NONCE_HEX SECRET_HEX
// prints the challenge (base64url) and the MAC input (hex) the helper will use,
// reads one proof line from standard input and prints the verdict.
#include "helper/auth/base64url.h"
#include "helper/auth/candidate_session.h"
#include "helper/auth/local_auth.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(QVBytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: local_auth_vector CLIENT_ID SESSION_ID CLIENT_NONCE HELPER_NONCE SECRET (hex)\n";
    return 2;
  }
  const auto clientID = FromHex(argv[1]), sessionID = FromHex(argv[2]), clientNonce = FromHex(argv[3]),
             helperNonce = FromHex(argv[4]), secret = FromHex(argv[5]);
  QVD4D4DCandidateProvider provider(clientID, secret);
  QVD4D2AuthSession session("DEV", sessionID, clientNonce, helperNonce);
  QVAnswer begin = session.beginWithClientID(QVD4D2EncodeBase64URL(clientID), &provider, nullptr, 0);
  if (!begin.ok()) {
    std::cerr << begin.error << '\n';
    return 1;
  }
  const std::string challengeText = begin.result["challenge"].get<std::string>();
  auto challenge = QVD4D2DecodeBase64URL(challengeText, 32);
  auto input = QVLocalAuthCanonicalV1("DEV", 2, clientID, sessionID, clientNonce, helperNonce, challenge->bytes());
  if (!input) return 1;
  std::cout << challengeText << '\n' << ToHex(input->bytes()) << std::endl;
  std::string proof;
  std::getline(std::cin, proof);
  bool counted = false;
  std::cout << session.verifyProof(proof, 1, &counted) << std::endl;
  return 0;
}
