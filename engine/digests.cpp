// The built-in digests, given by the build (QV_HELPER_SHA256, QV_CCX_SHA256) so that
// they always describe the payload built with this engine.
#include "engine/plan.h"

namespace qv::engine {

const char* const QVHelperSHA = QV_HELPER_SHA256;
const char* const QVCCXSHA = QV_CCX_SHA256;

}  // namespace qv::engine
