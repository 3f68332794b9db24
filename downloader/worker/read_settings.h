#pragma once
// Reading a download's settings (common/settings.h) from their texts.

#include "common/outcome.h"
#include "common/settings.h"

namespace sd {

/// Reads the settings from `texts`. A setting that is not what it must be (a number that is not a
/// finite number in its range, a page address that is not an http or https address or holds a
/// control byte), or one that the transfer library cannot honour (transfer/fetch.h), is refused
/// with status kUsage and a reason that names it.
Outcome read_settings(const SettingTexts& texts, Settings* settings);

}  // namespace sd
