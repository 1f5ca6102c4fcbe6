// Code identity: static checks of a signed ELF file or bundle, and dynamic checks of a
// running process, against an identity requirement. The signature's layout is in
// format.h, the status codes in status.h.
//
// Typical use (what a requirement-based check of installed code does):
//
//   qv::codesign::CodeVerifier verifier;  // the platform anchor, /etc/qv-platform/code-anchor.pem
//   OSStatus s = qv::codesign::CheckPath(verifier, "/path/App.app",
//       qv::codesign::RequirementText("com.example.app", "Q7TZ3KX2WM"),
//       qv::codesign::kCheckAllArchitectures | qv::codesign::kStrictValidate);
//
// and for a running process whose image must be exactly an installed file:
//
//   std::optional<Code> running, file;
//   Code::CreateWithPid(pid, running); Code::CreateWithPath(path, file);
//   verifier.CheckValidity(*running, 0, &requirement);
//   CopySigningInformation(*running, a); CopySigningInformation(*file, b);
//   a.cdhash == b.cdhash
#pragma once

#include "platform/codesign/format.h"
#include "platform/codesign/status.h"
#include "platform/posix/scoped_fd.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv::codesign {

// The platform's trust anchor for code: a root-owned certificate at a fixed path.
inline constexpr const char* kAnchorPath = "/etc/qv-platform/code-anchor.pem";

// The one accepted requirement form:
//   identifier "X" and anchor apple generic and certificate leaf[subject.OU] = "T"
// X a signing identifier and T a team identifier (format.h), single spaces, nothing
// before or after.
struct Requirement {
  std::string identifier;
  std::string team;
};

std::string RequirementText(std::string_view identifier, std::string_view team);
// kStatusRequirementInvalid for any other text; `out` is cleared first.
[[nodiscard]] OSStatus RequirementCreateWithString(std::string_view text, std::optional<Requirement>& out);

// Code to check: a file, a bundle folder, or the image of a running process. It holds
// an open descriptor from its creation on, so a check reads what was opened then, even
// when the path is replaced meanwhile.
class Code {
 public:
  enum class Kind { kFile, kBundle, kProcess };

  // A regular file (links followed) or a folder taken as a bundle. kStatusNotFound when
  // nothing is there, kStatusParam for an empty path, kStatusIO when it cannot be opened.
  [[nodiscard]] static OSStatus CreateWithPath(const std::string& path, std::optional<Code>& out);
  // The running image of a process: /proc/<pid>/exe opened, which is the inode that the
  // process runs (the kernel refuses writes to it while it runs). kStatusNotFound when
  // there is no such process. `procRoot` is where proc is mounted.
  [[nodiscard]] static OSStatus CreateWithPid(pid_t pid, std::optional<Code>& out, const std::string& procRoot = "/proc");
  // A running image whose descriptor another party opened and passed on.
  [[nodiscard]] static OSStatus CreateWithImage(platform::ScopedFD image, std::optional<Code>& out);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Code(Kind kind, std::string path, platform::ScopedFD fd) : kind_(kind), path_(std::move(path)), fd_(std::move(fd)) {}

  Kind kind_;
  std::string path_;
  platform::ScopedFD fd_;  // the file, the bundle folder or the running image
};

struct SigningInformation {
  std::string identifier;
  std::string team;
  Digest cdhash{};  // SHA-256 of the code directory (the unique identifier of the code)
  bool bundle = false;
  std::uint64_t codeLimit = 0;
};

// What the signature says, without judging it (as the platform's copy of signing
// information does): kStatusUnsigned or kStatusBadFormat when there is nothing to read.
// A bundle's information is its main executable's.
[[nodiscard]] OSStatus CopySigningInformation(const Code& code, SigningInformation& out);

class CodeVerifier {
 public:
  // The production anchor, kAnchorPath.
  CodeVerifier();
  // The anchor of a system image mounted at `sysroot` (<sysroot>/etc/qv-platform/code-anchor.pem).
  static CodeVerifier ForSysroot(const std::string& sysroot);

  // Validity of the code, and the requirement when one is given. `flags` may hold
  // kCheckAllArchitectures and kStrictValidate (0 too); a bundle's resources are checked
  // for a bundle, not for a running image or a lone executable. The anchor file must be
  // a regular file owned by root and writable by nobody else, else the requirement's
  // anchor clause fails. Certificates' validity periods are not consulted: installed code
  // stays valid after its signing certificate expires.
  [[nodiscard]] OSStatus CheckValidity(const Code& code, std::uint32_t flags, const Requirement* requirement) const;

  const std::string& anchorPath() const { return anchorPath_; }

 private:
  explicit CodeVerifier(std::string anchorPath) : anchorPath_(std::move(anchorPath)) {}
  std::string anchorPath_;
};

// Create, parse, check: the first non-zero status of the three.
[[nodiscard]] OSStatus CheckPath(const CodeVerifier& verifier, const std::string& path, std::string_view requirementText,
                                 std::uint32_t flags);
[[nodiscard]] OSStatus CheckProcess(const CodeVerifier& verifier, pid_t pid, std::string_view requirementText);

}  // namespace qv::codesign
