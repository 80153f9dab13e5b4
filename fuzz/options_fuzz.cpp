// Fuzz target for the option parser: any argument vector gives options, a
// help request or exactly one of the four messages, and never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "options/options.h"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether some argument is "-name" or "--name", with or without "=value".
bool someArgNames(const std::vector<std::string>& args, std::string_view name) {
  for (std::string_view a : args) {
    for (std::string_view dashes : {"-", "--"}) {
      if (!startsWith(a, dashes)) continue;
      const std::string_view rest = a.substr(dashes.size());
      if (startsWith(rest, name) && (rest.size() == name.size() || rest[name.size()] == '=')) return true;
    }
  }
  return false;
}

// Whether some argument gives the boolean option `name` the explicit `value`.
bool someArgSets(const std::vector<std::string>& args, std::string_view name, std::string_view value) {
  for (std::string_view a : args) {
    for (std::string_view dashes : {"-", "--"}) {
      const std::string form = std::string(dashes).append(name).append("=").append(value);
      if (a == form) return true;
    }
  }
  return false;
}

bool isArg(const std::vector<std::string>& args, std::string_view s) {
  for (std::string_view a : args) {
    if (a == s) return true;
  }
  return false;
}

// Checks that the message is one of the four, and that it names what the arguments hold.
void checkMessage(const std::vector<std::string>& args, std::string_view m) {
  using tend::fuzzCheck;
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kBoolean = "invalid boolean value ";
  constexpr std::string_view kNeeds = "flag needs an argument: -";
  if (startsWith(m, kSyntax)) {
    const std::string_view arg = m.substr(kSyntax.size());
    fuzzCheck(isArg(args, arg), "bad syntax names a whole argument");
    fuzzCheck(startsWith(arg, "---") || startsWith(arg, "-=") || startsWith(arg, "--="), "bad syntax is bad");
  } else if (startsWith(m, kUndefined)) {
    // The name is shown escaped, as outside text in a message is.
    const auto name = tend::unescape(m.substr(kUndefined.size()));
    fuzzCheck(name.has_value(), "the undefined name is escaped");
    fuzzCheck(*name != "path" && *name != "err" && *name != "stdo" && *name != "help" && *name != "h",
              "only unknown names are undefined");
    fuzzCheck(!name->empty() && name->find('=') == std::string::npos, "the name stops before '='");
    fuzzCheck(someArgNames(args, *name), "the undefined name was given");
  } else if (startsWith(m, kBoolean)) {
    std::string_view rest = m.substr(kBoolean.size());
    std::string_view name;
    for (std::string_view n : {"err", "stdo"}) {
      const std::string tail = std::string(" for -").append(n).append(": parse error");
      if (rest.size() > tail.size() && rest.substr(rest.size() - tail.size()) == tail) {
        name = n;
        rest.remove_suffix(tail.size());
      }
    }
    fuzzCheck(!name.empty(), "an invalid value names a boolean option");
    const auto value = tend::unquote(rest);
    fuzzCheck(value.has_value(), "the invalid value is quoted");
    fuzzCheck(!tend::parseBoolWord(*value), "the invalid value is not a boolean word");
    fuzzCheck(someArgSets(args, name, *value), "the invalid value was given");
  } else {
    fuzzCheck(m == std::string(kNeeds).append("path"), "the message is one of the four");
    fuzzCheck(args.back() == "-path" || args.back() == "--path", "the text option was last");
  }
}

}  // namespace

// The input is the argument vector with NUL between elements; the first
// element is the invocation name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tend::fuzzCheck;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t i = 0; i <= in.size();) {
    std::size_t j = in.find('\0', i);
    if (j == std::string_view::npos) j = in.size();
    args.emplace_back(in.substr(i, j - i));
    i = j + 1;
  }
  const std::string name = args.front();
  args.erase(args.begin());

  tend::ToolOptions values;
  tend::FlagSet flags(name);
  tend::defineToolOptions(flags, values);
  const tend::ParseOutcome o = flags.parse(args);

  const std::string usage = flags.usage();
  fuzzCheck(startsWith(usage, "Usage of " + name + ":\n  -err\n"), "the usage header names the invocation");
  const std::string text = flags.outcomeText(o);
  switch (o.status) {
    case tend::ParseStatus::kParsed:
      fuzzCheck(o.message.empty() && text.empty(), "options print nothing");
      break;
    case tend::ParseStatus::kHelp:
      fuzzCheck(text == usage, "help prints the usage text");
      fuzzCheck(someArgNames(args, "help") || someArgNames(args, "h"), "help was asked for");
      break;
    case tend::ParseStatus::kError:
      fuzzCheck(text == o.message + "\n" + usage, "an error prints its message, then the usage text");
      checkMessage(args, o.message);
      break;
  }
  return 0;
}
