// The first-"--" rule that separates the tool's options from the user's command.
#include "options/command_line.h"

#include <algorithm>

namespace tend {

Command findCommand(std::span<const std::string> args) {
  auto first = std::find(args.begin(), args.end(), "--");
  first = first == args.end() ? args.begin() : first + 1;
  Command cmd;
  if (first == args.end()) return cmd;
  cmd.subpCmd = *first;
  cmd.subpArgs.assign(first + 1, args.end());
  return cmd;
}

}  // namespace tend
