// The built-in digests, written by the build into engine_digests.h (QV_HELPER_SHA256,
// QV_CCX_SHA256) so that they always describe the payload built with this engine.
#include "engine/plan.h"
#include "engine_digests.h"

namespace qv::engine {

const char* const QVHelperSHA = QV_HELPER_SHA256;
const char* const QVCCXSHA = QV_CCX_SHA256;

}  // namespace qv::engine
