// The wiping buffers live in the base layer, below the platform layers that
// need them too; the helper's code keeps reaching them through this header.
#pragma once

#include "base/secret.h"
