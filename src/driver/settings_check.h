#pragma once
// The settings a user gives the crawler's downloads in the environment (contract/sd_contract.h),
// checked once, when the crawler starts, before its first prompt.

/// Checks look-ahead's setting (0, 1 or none) here and the downloader's by asking it
/// (`sd.exe --check`); each wrong one is refused with a line on standard error that names it.
/// False when one is wrong.
bool check_settings();

/// Look-ahead's setting as checked: false when it is 0.
bool look_ahead_setting();
