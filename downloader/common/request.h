#pragma once
// A download as one value: what to fetch, where to store it, and the texts of every setting that
// decides how. It is made once where a download comes in (the worker's arguments and environment,
// a run's message to the keeper, a record of a plan) and carried whole from there: nothing below
// reads the environment.

#include <string>

#include "common/settings.h"

namespace sd {

struct Request {
  std::string address;      // as given: relative to the page, or as the user typed it
  std::string destination;  // relative to the working folder
  SettingTexts settings;
};

/// The settings of the table as this process's environment has them. Only a program's main (the
/// edge where a download comes in) calls it.
SettingTexts settings_from_environment();

/// The value of one environment variable, empty when it is not set. Only a program's main calls
/// it.
std::string environment_value(const char* name);

}  // namespace sd
