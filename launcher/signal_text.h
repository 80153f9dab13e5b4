// Descriptions of the signals that can end a command.
#pragma once

#include <string>

namespace tend {

// "killed" for 9, "segmentation fault" for 11; "signal N" for numbers past 31
// (and for any other number without a description). Pure; any thread.
std::string signalText(int sig);

}  // namespace tend
