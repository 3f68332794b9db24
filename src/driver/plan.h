#pragma once
// Look-ahead's plan (contract/sd_plan.h): once the page is on disk, a pass over it with a runner
// that notes each download instead of running it and shows nothing, as a build tool's dry run
// does; the keeper then fetches the plan's downloads ahead of the pass that runs them.

/// From now on the pass's downloads are noted in the plan, each said to be stored (a command that
/// did not fit says it was not started), and nothing is shown, until give_plan().
void start_plan();

/// Hands the plan noted to the keeper, which fetches its downloads ahead; the pass's downloads
/// are run and shown again.
void give_plan();

/// The pass is over: the keeper drops whatever it fetched ahead and nobody claimed.
void end_plan();

/// The page the pass is about to download, its address typed into `n`: while the user answers
/// the keep question, the keeper makes its host's connection, on which the page's request then
/// goes out (while look-ahead is wanted).
void connect_to_page();
