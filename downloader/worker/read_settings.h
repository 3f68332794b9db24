#pragma once
// Reading the settings (common/settings.h) from the environment.

#include "common/outcome.h"
#include "common/settings.h"

namespace sd {

/// Reads the settings. A setting that is not what it must be (a number that is not a finite
/// number in its range, a page address that is not an http or https address or holds a control
/// byte) is refused with status kUsage and a reason that names it.
Outcome read_settings(Settings* settings);

}  // namespace sd
