// Finding the user's command in the tool's own argument list.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tend {

// The program to run, as the user wrote it, and its arguments.
struct Command {
  std::string subpCmd;
  std::vector<std::string> subpArgs;
};

// `args` are the tool's arguments after its program name. The command follows
// the first "--"; a later "--" is an ordinary argument. Without any "--" the
// first argument is taken as the name. A "--" with nothing after it (or no
// arguments at all) gives an empty name, which the run refuses. Pure.
Command findCommand(std::span<const std::string> args);

}  // namespace tend
