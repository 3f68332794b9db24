/*
 * Hands out references to two file-local objects, so callers share every change.
 */
#include "driver/state.h"

namespace {

Run g_run;
Pass g_pass;

}  // namespace

Run& run() {
  return g_run;
}

Pass& pass() {
  return g_pass;
}
