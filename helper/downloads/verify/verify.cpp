#include "helper/downloads/verify/verify.h"

#include "helper/downloads/failure.h"
#include "helper/downloads/store/checks.h"
#include "platform/crypto/crypto.h"
#include "platform/posix/scoped_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

namespace qv::downloads {
namespace {

// Any one of these, as a line of pkgutil's answer, means a signature that the
// system trusts.
constexpr std::array<std::string_view, 3> kAcceptedStatusLines = {
    "Status: signed by a developer certificate issued by Apple for distribution",
    "Status: signed by a certificate trusted by macOS",
    "Status: signed by a certificate trusted by Mac OS X",
};
constexpr std::string_view kNotarizationLine = "Notarization: trusted by the Apple notary service";
constexpr std::string_view kAcceptedSource = "source=Notarized Developer ID";
constexpr std::string_view kTimestampPattern = "(?m)^\\s*Signed with a trusted timestamp on:\\s+[^\\r\\n]+$";
constexpr std::size_t kReadBlock = 65536;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// True when some line of `output`, without the blanks around it, is exactly `wanted`.
// Lines, not substrings: the tools echo the package's name into their answer, and a
// name must never supply an accepted text.
bool HasLine(std::string_view output, std::string_view wanted) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

// True when the path holds a character that the tools' answers would show as a line
// break: a control character, NEL, or the line and paragraph separators. The tools
// echo the path, and the publisher and timestamp checks read whole lines of their
// answer, so such a name could add a line of its own choosing.
bool BreaksLines(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < path.size() && static_cast<unsigned char>(path[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(path[i + 2]) == 0xa8 || static_cast<unsigned char>(path[i + 2]) == 0xa9))
      return true;
  }
  return false;
}

// The text with every character that means something in a pattern escaped.
std::string Literal(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}/";
  std::string escaped;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool NumberAtMost(const nlohmann::json& value, std::uint64_t limit) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= limit;
  if (value.is_number_integer()) return value.get<std::int64_t>() <= static_cast<std::int64_t>(limit);
  if (value.is_number_float()) return value.get<double>() <= static_cast<double>(limit);
  return false;
}

// The record's size is a number already known to be at most the largest package.
bool SizeIs(const nlohmann::json& size, off_t actual) {
  if (size.is_number_unsigned()) return actual >= 0 && static_cast<std::uint64_t>(actual) == size.get<std::uint64_t>();
  if (size.is_number_integer()) return static_cast<std::int64_t>(actual) == size.get<std::int64_t>();
  return static_cast<double>(actual) == size.get<double>();
}

bool IsTrue(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

bool IsString(const nlohmann::json& value, std::string_view wanted) {
  return value.is_string() && value.get_ref<const std::string&>() == wanted;
}

// SHA-256 of the whole open file, read from its start, as lower-case hex.
std::string DigestOf(int fd) {
  qv::platform::SHA256Stream stream;
  std::vector<std::uint8_t> block(kReadBlock);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    Need(n >= 0, "STAGING_READ_FAILED");
    if (n == 0) break;
    stream.update({block.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
  const qv::platform::SHA256Digest digest = stream.finish();
  return qv::platform::HexEncode(digest);
}

}  // namespace

nlohmann::json PackageVerifier::VerifyPKG(const std::string& path, const nlohmann::json& installer,
                                          bool strict) const {
  // The offer's own fields.
  Need(installer.is_object(), "INVALID_OFFER");
  const auto field = [&](const char* name) -> const nlohmann::json& {
    static const nlohmann::json kMissing;
    const auto it = installer.find(name);
    return it == installer.end() ? kMissing : *it;
  };
  const nlohmann::json& size = field("size");
  Need(IsString(field("kind"), "macos_pkg") && Match(field("sha256"), "^[a-f0-9]{64}$") &&
           NumberAtMost(size, kLargestPackage),
       "INVALID_OFFER");

  // The signature policy that the vendor states.
  const nlohmann::json& signature = field("signature");
  Shape(signature, {"scheme", "identity", "team_id", "notarized", "stapled"});
  Need(IsString(signature["scheme"], "developer_id_installer") &&
           IsString(signature["identity"], kExpectedInstallerIdentity) &&
           IsString(signature["team_id"], kExpectedTeamID) && IsTrue(signature["notarized"]) &&
           IsTrue(signature["stapled"]),
       "SIGNATURE_POLICY_REJECTED");

  // The file: opened once, never through a link at its last component, never
  // waiting on a special file; every later check is of this open file.
  Need(!BreaksLines(path), "UNSAFE_STAGING");
  const qv::platform::ScopedFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  Need(fd.valid(), "UNSAFE_STAGING");
  struct stat reference {};
  Need(::fstat(fd.get(), &reference) == 0 && S_ISREG(reference.st_mode) && reference.st_nlink == 1,
       "UNSAFE_STAGING");
  Need(SizeIs(size, reference.st_size), "SIZE_MISMATCH");
  if (strict) (void)Checked(fd.get(), false, true);
  Need(DigestOf(fd.get()) == field("sha256").get_ref<const std::string&>(), "HASH_MISMATCH");

  // The signature, its publisher and timestamp, and the notarization, as the system
  // reports them.
  const ToolResult signed_ = Tool(tools_.pkgutil, {"--check-signature", path}, tools_.limits);
  bool accepted = false;
  for (std::string_view line : kAcceptedStatusLines) accepted = accepted || HasLine(signed_.output, line);
  Need(signed_.exit == 0 && accepted, "SIGNATURE_REJECTED");
  const std::string leaf = "(?m)^\\s*1\\.\\s+" + Literal(kExpectedInstallerIdentity) + "\\s*$";
  Need(Match(signed_.output, leaf) && Match(signed_.output, kTimestampPattern), "PUBLISHER_OR_TIMESTAMP_REJECTED");
  Need(HasLine(signed_.output, kNotarizationLine), "NOTARIZATION_UNCONFIRMED");

  // The system's own verdict on installing it.
  const ToolResult assessed =
      Tool(tools_.spctl, {"--assess", "--type", "install", "--verbose=4", path}, tools_.limits);
  Need(assessed.exit == 0 && HasLine(assessed.output, kAcceptedSource), "GATEKEEPER_REJECTED");

  // The tools judged the file at the path; it must still be the file we opened and
  // hashed, unchanged.
  struct stat now {};
  struct stat atPath {};
  Need(::fstat(fd.get(), &now) == 0 && ::lstat(path.c_str(), &atPath) == 0 && Same(now, reference) &&
           Same(atPath, reference),
       "FILE_CHANGED");

  return {{"signatureVerified", true}, {"notarizationVerified", true}};
}

nlohmann::json VerifyPKG(const std::string& path, const nlohmann::json& installer, bool strict) {
  return PackageVerifier(SystemPackageTools()).VerifyPKG(path, installer, strict);
}

}  // namespace qv::downloads
