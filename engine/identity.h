// Code identity: whether code on disk (an executable or a bundle) is signed by the
// expected signer, judged against the identity requirement built from a signing
// identifier and a team identifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/failure.h"
#include "platform/codesign/code.h"

namespace qv::engine {

using codesign::OSStatus;

// kCheckAllArchitectures | kStrictValidate: every architecture, strict validation.
inline constexpr std::uint32_t kCodeCheckFlags = 17;

// Returns when the code at path satisfies
//   identifier "<identifier>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
// else raises "signature-identity" with {osstatus, identifier, seconds}.
void QVCheckCode(const std::string& path, const std::string& identifier, const std::string& team);

// The static check behind QVCheckCode. attributes["url"] is the file URL of the code;
// stores the status of the first step that failed (create, requirement, check), or 0,
// in *status when given, and returns whether it is 0. An attribute set without a
// usable file URL gives kStatusParam.
bool QVNativeVerify(const nlohmann::json& attributes, const std::string& requirementText, OSStatus* status = nullptr);

// The file URL of an absolute or relative path (relative to the current folder), with
// every byte other than unreserved characters and "/" percent-encoded; and back.
// Nothing comes back for a URL that is not a local file URL of a path.
[[nodiscard]] std::string QVFileURL(const std::string& path);
[[nodiscard]] std::optional<std::string> QVPathOfFileURL(const std::string& url);

// The verifier every check uses: the platform anchor at its fixed path. Nothing in the
// environment changes it; only code can, through the scope below.
[[nodiscard]] const codesign::CodeVerifier& QVCodeVerifier();

// Replaces the verifier for its lifetime (tests: a verifier of a system image whose
// anchor is the test PKI's root); the previous one comes back when it ends.
class QVScopedCodeVerifier {
 public:
  explicit QVScopedCodeVerifier(codesign::CodeVerifier verifier);
  ~QVScopedCodeVerifier();
  QVScopedCodeVerifier(const QVScopedCodeVerifier&) = delete;
  QVScopedCodeVerifier& operator=(const QVScopedCodeVerifier&) = delete;

 private:
  std::unique_ptr<codesign::CodeVerifier> verifier_;
  const codesign::CodeVerifier* previous_;
};

}  // namespace qv::engine
