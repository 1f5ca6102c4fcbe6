// What the stand-ins of the platform's package tools find in a package, and the text
// each prints. Both check the same things: the table's checksum, every file's
// checksum (streamed), the signature, the chain (at the timestamp's time when the
// token verifies, else now) and the stapled ticket; the assessment also consults the
// revoked-tickets list.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qv::pkg {

struct ChainEntry {
  std::string name;
  std::time_t expires = 0;
  std::string sha256;  // raw fingerprint
};

struct Verdict {
  enum class Status {
    Unreadable,      // cannot be opened or is not a regular file
    Invalid,         // not a package, or a checksum does not verify
    BadSignature,    // the signature does not verify against the leaf
    NoSignature,
    Untrusted,       // the chain does not end at a trusted root
    Expired,         // the chain is trusted but a certificate was not valid at the time used
    Trusted,
  };
  enum class Ticket { None, Invalid, Valid, Revoked };

  Status status = Status::Unreadable;
  std::string problem;  // for Invalid: what did not verify
  bool timestamped = false;
  std::time_t timestamp = 0;
  std::vector<ChainEntry> chain;
  Ticket ticket = Ticket::None;
};

// Every trust file lives in `platformFolder` (roots.pem, notary.pem, revoked-tickets).
// Without `consultRevocation` a revoked ticket counts as Valid.
Verdict CheckPackage(const std::string& path, const std::string& platformFolder, bool consultRevocation);

// The folder <own executable>/../../etc/qv-platform.
std::string PlatformFolderOfSelf();

// The texts and statuses of `pkgutil --check-signature` and of
// `spctl --assess --type install --verbose=4`.
struct ToolAnswer {
  int status = 0;
  std::string text;
};
ToolAnswer CheckSignatureAnswer(const std::string& path, const Verdict& verdict);
ToolAnswer AssessAnswer(const std::string& path, const Verdict& verdict);

}  // namespace qv::pkg
