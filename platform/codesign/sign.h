// Signing: appends the signature block to an ELF executable, or to a bundle's main
// executable with the digest of Contents/Info.plist and the seal of every other entry
// under Contents. A block already there is replaced. The team identifier is the leaf
// certificate's subject OU. Used at build time by qv-codesign, and by tests.
#pragma once

#include "platform/codesign/format.h"
#include "platform/codesign/openssl.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qv::codesign {

class SignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SigningIdentity {
  ssl::Key key;
  ssl::Cert leaf;
  std::vector<ssl::Cert> chain;  // the leaf's issuers up to and including the root, carried in the CMS
};

// PEM files: the key, the leaf, and any number of chain files (each may hold several
// certificates). Throws SignError.
SigningIdentity LoadIdentity(const std::string& keyPath, const std::string& certPath,
                             const std::vector<std::string>& chainPaths);

// The leaf's team (its one subject OU); throws SignError when it has none.
std::string TeamOf(const SigningIdentity& identity);

// Signs the file at `path` or, when it is a folder, the bundle. `team`, when not empty,
// must equal the leaf's; the chain must be exactly the leaf's issuers up to their root.
// Throws SignError (a running executable cannot be written).
void Sign(const std::string& path, const std::string& identifier, const std::string& team,
          const SigningIdentity& identity);

// The detached CMS over `directory` (what Sign writes into the block).
std::string SignDirectory(const std::string& directory, const SigningIdentity& identity);

}  // namespace qv::codesign
