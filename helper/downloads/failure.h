// The one failure of the installer-download unit: the store, the HTTPS client, the
// package verification and the download flow raise it with a code as the reason.
#pragma once

#include <exception>
#include <string>
#include <utility>

// The name of the download unit's failure, exported for callers of
// QVVerifyInstallerPKG.
extern "C" const char QVInstallerDownloadErrorDomain[];

namespace qv::downloads {

class Failure : public std::exception {
 public:
  explicit Failure(std::string code, std::string detail = {})
      : code_(std::move(code)), detail_(std::move(detail)) {}
  // The failure's name: always QVInstallerDownloadErrorDomain.
  static const char* name() noexcept { return QVInstallerDownloadErrorDomain; }
  const std::string& code() const noexcept { return code_; }
  // Empty except where a caller documents one.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
  std::string detail_;
};

// Raises Failure(code) when the condition does not hold.
inline void Need(bool condition, const char* code) {
  if (!condition) throw Failure(code);
}

}  // namespace qv::downloads
