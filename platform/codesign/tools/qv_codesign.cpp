// qv-codesign: signs executables and bundles at build time, and checks them.
//
//   qv-codesign sign --identifier ID [--team TEAM] (--pki FOLDER --signer STEM |
//                    --key KEY --cert CERT [--chain PEM]...) PATH
//   qv-codesign verify [--sysroot SYSROOT] [-R REQUIREMENT] PATH
//   qv-codesign display PATH
//
// With --pki the key and certificate are FOLDER/STEM.key and FOLDER/STEM.pem and the
// chain is the leaf's issuers found among FOLDER/*.pem. `verify` prints the status and
// exits 0 when it is 0; `display` prints Identifier, TeamIdentifier and CDHash.
// Exit status 2 for a usage error, 1 for any other failure.
#include "platform/codesign/code.h"
#include "platform/codesign/sign.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qv::codesign;

// Prints the synopsis of all three commands; every caller returns this 2 directly as the
// usage-error exit status.
int Usage() {
  std::fputs(
      "usage: qv-codesign sign --identifier ID [--team TEAM] (--pki FOLDER --signer STEM | --key KEY --cert CERT "
      "[--chain PEM]...) PATH\n"
      "       qv-codesign verify [--sysroot SYSROOT] [-R REQUIREMENT] PATH\n"
      "       qv-codesign display PATH\n",
      stderr);
  return 2;
}

// Writes the high nibble first, so the byte 0x3c becomes "3c" and the result is twice the digest's
// length.
std::string Hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The leaf's issuers, one after the other, among the certificates of the folder.
void AddChainFromFolder(const std::string& folder, SigningIdentity& identity) {
  // Collects the first certificate of each readable .pem file in the folder; files that cannot be
  // opened or parsed are skipped silently.
  std::vector<ssl::Cert> all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".pem") continue;
    ssl::Bio bio(BIO_new_file(entry.path().c_str(), "r"));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) all.emplace_back(cert);
  }
  X509* current = identity.leaf.get();
  // Walks up from the leaf until it reaches a self-issued certificate, adding at most 8 issuers.
  // For a leaf signed by an intermediate that a self-signed root signed, depth 0 adds the
  // intermediate and depth 1 adds the root, so the chain has two. A self-signed leaf adds nothing.
  for (std::size_t depth = 0; depth < 8 && X509_check_issued(current, current) != X509_V_OK; ++depth) {
    X509* issuer = nullptr;
    for (const ssl::Cert& c : all)
      if (X509_check_issued(c.get(), current) == X509_V_OK) issuer = c.get();
    if (issuer == nullptr) throw SignError("no issuer of the certificate in " + folder);
    // The issuer is still held in `all`, so it takes a reference of its own before it joins the
    // chain.
    if (X509_up_ref(issuer) != 1) throw SignError("out of memory");
    identity.chain.emplace_back(issuer);
    current = issuer;
  }
}

int SignCommand(const std::vector<std::string>& args) {
  std::string identifier, team, pki, signer, key, cert, path;
  std::vector<std::string> chain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    // An option missing its value at the end, a second bare argument or an unknown option all lead
    // to usage. The first argument not starting with '-' becomes the path.
    if (a == "--identifier" && more) identifier = args[++i];
    else if (a == "--team" && more) team = args[++i];
    else if (a == "--pki" && more) pki = args[++i];
    else if (a == "--signer" && more) signer = args[++i];
    else if (a == "--key" && more) key = args[++i];
    else if (a == "--cert" && more) cert = args[++i];
    else if (a == "--chain" && more) chain.push_back(args[++i]);
    else if (path.empty() && !a.empty() && a[0] != '-') path = a;
    else return Usage();
  }
  // Exactly one of --pki and --key must be given, and --signer is allowed only with --pki.
  if (identifier.empty() || path.empty() || (pki.empty() == key.empty()) || (pki.empty() != signer.empty()))
    return Usage();
  try {
    SigningIdentity identity;
    if (!pki.empty()) {
      // With --pki the chain comes only from the folder, so any --chain or --cert given as well is
      // not used.
      identity = LoadIdentity(pki + "/" + signer + ".key", pki + "/" + signer + ".pem", {});
      AddChainFromFolder(pki, identity);
    } else {
      // --cert is required only with --key, so it is checked here rather than above.
      if (cert.empty()) return Usage();
      identity = LoadIdentity(key, cert, chain);
    }
    Sign(path, identifier, team, identity);
  } catch (const std::exception& e) {
    // Any exception from loading, chain building or signing is reported with the path and gives
    // exit status 1.
    std::fprintf(stderr, "qv-codesign: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}

int VerifyCommand(const std::vector<std::string>& args) {
  std::string sysroot, requirementText, path;
  // Set by -R even when its text is empty, so an empty requirement string is still parsed.
  bool withRequirement = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--sysroot" && more) sysroot = args[++i];
    else if (a == "-R" && more) requirementText = args[++i], withRequirement = true;
    else if (path.empty() && !a.empty() && a[0] != '-') path = a;
    else return Usage();
  }
  if (path.empty()) return Usage();
  const CodeVerifier verifier = sysroot.empty() ? CodeVerifier() : CodeVerifier::ForSysroot(sysroot);
  std::optional<Code> code;
  // Each step runs only when the one before succeeded, so the printed status is the first failure:
  // opening the code, parsing the requirement, or checking validity.
  OSStatus status = Code::CreateWithPath(path, code);
  std::optional<Requirement> requirement;
  if (status == kStatusOK && withRequirement) status = RequirementCreateWithString(requirementText, requirement);
  if (status == kStatusOK)
    status = verifier.CheckValidity(*code, kCheckAllArchitectures | kStrictValidate, requirement ? &*requirement : nullptr);
  std::printf("%s: %s (status %d)\n", path.c_str(), status == kStatusOK ? "valid" : "refused", status);
  return status == kStatusOK ? 0 : 1;
}

int DisplayCommand(const std::vector<std::string>& args) {
  // Takes only the path, with no options.
  if (args.size() != 1) return Usage();
  std::optional<Code> code;
  SigningInformation info;
  OSStatus status = Code::CreateWithPath(args[0], code);
  // Signing information is read only for code that could be opened, and both failures print the
  // same message.
  if (status == kStatusOK) status = CopySigningInformation(*code, info);
  if (status != kStatusOK) {
    std::fprintf(stderr, "qv-codesign: %s: no readable signature (status %d)\n", args[0].c_str(), status);
    return 1;
  }
  std::printf("Identifier=%s\nTeamIdentifier=%s\nCDHash=%s\nFormat=%s\n", info.identifier.c_str(), info.team.c_str(),
              Hex(info.cdhash).c_str(), info.bundle ? "bundle" : "executable");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command, or an unknown one, the command prints usage and exits with 2.
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "sign") return SignCommand(args);
  if (command == "verify") return VerifyCommand(args);
  if (command == "display") return DisplayCommand(args);
  return Usage();
}
