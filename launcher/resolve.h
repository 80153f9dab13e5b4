// Resolving a program name to the file to execute, afresh for every run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tend {

// The kernel's execute-permission check for the effective user and group:
// 0, or -1 with errno set. A parameter so that tests can play a kernel that
// refuses the check itself.
using AccessCheck = int (*)(const char* path);
int effectiveExecAccess(const char* path);

// Whether `path` exists (links followed), is not a directory and may be
// executed. When the check is refused as not implemented or not permitted,
// any execute bit is enough.
bool isExecutableFile(const std::string& path, AccessCheck check = effectiveExecAccess);

// The file to execute for `name`, or the refusal text ("exec: no command",
// "exec: \"name\": executable file not found in $PATH", ...). `pathEnv` is the
// value of PATH, empty when unset. A name with "/" is returned unchanged and
// untested, except "/" alone. Touches only the file system.
Result<std::string> resolveCommand(std::string_view name, std::string_view pathEnv,
                                   AccessCheck check = effectiveExecAccess);

}  // namespace tend
