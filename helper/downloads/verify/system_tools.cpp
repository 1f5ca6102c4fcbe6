// Alone in its file so that a test program that defines SystemPackageTools itself
// takes its own definition and this object is never linked into it.
#include "helper/downloads/verify/verify.h"

namespace qv::downloads {

PackageTools SystemPackageTools() { return PackageTools{"/usr/sbin/pkgutil", "/usr/sbin/spctl", ToolLimits{}}; }

}  // namespace qv::downloads
