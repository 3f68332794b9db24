#pragma once
// The downloader's keeper (contract/sd_contract.h): one sd.exe that lives as long as the crawler
// and does the transfers of all its downloads.

#include <string>

/// Starts the keeper for the rest of the run: from then on, every download is told where it is.
void start_keeper();

/// The keeper's socket (its pipe on Windows); empty without one, or once the keeper has ended (a
/// downloader that refuses to keep ends at once).
const std::string& keeper_address();

/// Look-ahead (contract/sd_contract.h): true when a keeper runs, fetches ahead, and the user has
/// not turned look-ahead off; without one the crawler makes no plan.
bool look_ahead_wanted();
