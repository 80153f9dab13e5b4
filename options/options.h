// The command-line option parser (a table of options, the parse, the usage text) and the tool's own table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tend {

enum class OptionKind { kText, kBoolean };

// One row of the option table. The FlagSet owns the row; the caller owns the
// variable the row points at, which must outlive every parse.
struct Option {
  std::string name;
  OptionKind kind = OptionKind::kText;
  std::string* text = nullptr;  // kText only
  bool* boolean = nullptr;      // kBoolean only
  std::string defaultText;      // "true"/"false" for a boolean; shown in the usage text only
  std::string usage;
};

enum class ParseStatus {
  kParsed,  // options read
  kHelp,    // "-help" or "-h": the caller prints the usage text and ends with status 0
  kError,   // `message` holds the one-line message; the caller ends with status 2
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kParsed;
  std::string message;  // kError only; no trailing newline
};

// The option table of one program: define, parse once, then
// only read the variables. Nothing here prints or exits.
class FlagSet {
 public:
  // `invocationName` is the first element of the argument vector as received.
  explicit FlagSet(std::string invocationName);

  // Each add sets *value to the default at once. Names must be distinct and
  // must not start with "-" or contain "=", or the option can never be given.
  void addString(std::string name, std::string* value, std::string defaultValue, std::string usage);
  void addBool(std::string name, bool* value, bool defaultValue, std::string usage);

  // Reads the options at the front of `args` (the arguments after the program
  // name) and stores their values as it goes, so the last of a repeated option
  // wins. Stops at the first argument that is not an option, or after "--".
  ParseOutcome parse(const std::vector<std::string>& args);

  // "Usage of NAME:\n" and one entry per option in byte order of the names.
  std::string usage() const;

  // What the caller writes to standard error in one write: the usage text for
  // a help request, the message line then the usage text for an error, and
  // nothing for a successful parse.
  std::string outcomeText(const ParseOutcome& outcome) const;

 private:
  const Option* find(std::string_view name) const;

  std::string invocationName_;
  std::vector<Option> options_;
};

// The values of the tool's options. defineToolOptions gives them their
// defaults; the owner keeps them for as long as the FlagSet parses into them.
struct ToolOptions {
  std::string path;
  bool errOut;  // -err
  bool stdOut;  // -stdo
};

// The tool's option table: the one place where its names, defaults and usage
// texts are written. Adds `path`, `err` and `stdo` to `flags`, each bound to
// its field of `values`.
void defineToolOptions(FlagSet& flags, ToolOptions& values);

// One of the accepted boolean words ("1", "t", "T", "true", "TRUE", "True" and
// their false twins), or nothing.
std::optional<bool> parseBoolWord(std::string_view word);

// argv[0] exactly as received, or "tend" when the vector is empty.
std::string invocationName(int argc, const char* const* argv);

}  // namespace tend
