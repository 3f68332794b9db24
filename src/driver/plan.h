#pragma once
// Look-ahead's plan (contract/sd_plan.h): once the page is on disk, a pass over it with a runner
// that notes each download instead of running it and shows nothing, as a build tool's dry run
// does; the keeper then fetches the plan's downloads ahead of the pass that runs them.

#include <string>

/// Makes the plan's file, before the page's download, which may name it (plan_path): the plan is
/// then made as the page comes, and the keeper reads it as it grows. Nothing is noted yet.
void prepare_plan();

/// The plan file's path; empty when none could be made.
const std::string& plan_path();

/// The keeper has the plan already: the page's download handed it over, to be read as it grows.
void plan_handed_with_page();

/// From now on the pass's downloads are noted in the plan, each said to be stored (a command that
/// did not fit says it was not started), and nothing is shown, until stop_noting() or
/// give_plan(). A plan that has records from an earlier start is begun afresh in a new file.
void start_plan();

/// The records noted so far go to the plan's file, where the keeper reads them.
void flush_plan();

/// The pass's downloads are run and shown again; the plan is not handed over yet.
void stop_noting();

/// Hands the plan noted to the keeper, which fetches its downloads ahead (one it has been
/// reading as it grew it reads on to its end); the pass's downloads are run and shown again.
void give_plan();

/// The pass is over: the keeper drops whatever it fetched ahead and nobody claimed.
void end_plan();

/// The page the pass is about to download, its address typed into `n`: while the user answers
/// the keep question, the keeper makes its host's connection, on which the page's request then
/// goes out (while look-ahead is wanted).
void connect_to_page();
