// Option parsing and the usage text, driven by the option table; the tool's own table.
#include "options/options.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"

namespace tend {

// Keeps a table of options whose rows point at the caller's variables, and parses arguments by
// looking each name up and writing through the row's pointer. Defining an option stores its
// default at once, so definitions come before the parse; the same rows later supply the usage
// text. The parse reports a status and message, which outcomeText turns into the text to print.
// defineToolOptions fills such a table for the tool itself.
FlagSet::FlagSet(std::string invocationName) : invocationName_(std::move(invocationName)) {}

void FlagSet::addString(std::string name, std::string* value, std::string defaultValue, std::string usage) {
  *value = defaultValue;
  // The string is moved into the row here, so *value had to take its copy first.
  options_.push_back(
      Option{std::move(name), OptionKind::kText, value, nullptr, std::move(defaultValue), std::move(usage)});
}

void FlagSet::addBool(std::string name, bool* value, bool defaultValue, std::string usage) {
  *value = defaultValue;
  options_.push_back(
      Option{std::move(name), OptionKind::kBoolean, nullptr, value, defaultValue ? "true" : "false", std::move(usage)});
}

const Option* FlagSet::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBoolWord(std::string_view w) {
  if (w == "1" || w == "t" || w == "T" || w == "true" || w == "TRUE" || w == "True") return true;
  if (w == "0" || w == "f" || w == "F" || w == "false" || w == "FALSE" || w == "False") return false;
  return std::nullopt;
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  ParseOutcome out;
  // A failure undoes nothing: with "-path d -err=no", path already holds "d" when the error is
  // returned.
  auto fail = [&out](std::string message) {
    out.status = ParseStatus::kError;
    out.message = std::move(message);
    return out;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return out;
    if (arg == "--") {
      ++i;
      return out;
    }
    std::string_view namePart(arg);
    namePart.remove_prefix(arg[1] == '-' ? 2 : 1);
    // front() has a character to read: arg has at least two, and a bare "--" has already returned.
    if (namePart.front() == '-' || namePart.front() == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::string_view name = namePart;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-path=a=b" gives path the value "a=b". "-path=" gives an empty
    // value that still counts as given, so no argument is taken.
    if (const std::size_t eq = namePart.find('='); eq != std::string_view::npos) {
      name = namePart.substr(0, eq);
      value = namePart.substr(eq + 1);
    }

    const Option* option = find(name);
    // The table is searched first, so a defined option named help or h would win over the built-in
    // request. A value, as in "-help=1", is ignored.
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        out.status = ParseStatus::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + escapeText(name));
    }

    if (option->kind == OptionKind::kBoolean) {
      // A boolean never takes the next argument: "-err false" sets true and stops at "false".
      const std::optional<bool> b = value ? parseBoolWord(*value) : true;
      // A bare option yields true, so b is empty only when a word was given and *value exists.
      if (!b) return fail("invalid boolean value " + quote(*value) + " for -" + option->name + ": parse error");
      *option->boolean = *b;
      continue;
    }

    // A text option takes the next argument whatever it is, "--" included.
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + option->name);
      value = args[i++];
    }
    option->text->assign(*value);
  }
  return out;
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = "Usage of " + invocationName_ + ":\n";
  for (const Option* o : sorted) {
    const bool boolean = o->kind == OptionKind::kBoolean;
    text += "  -" + o->name;
    if (!boolean) text += " string";
    text += "\n    \t" + o->usage;
    if (boolean && o->defaultText != "false") text += " (default " + o->defaultText + ")";
    if (!boolean && !o->defaultText.empty()) text += " (default " + quote(o->defaultText) + ")";
    text += "\n";
  }
  return text;
}

std::string FlagSet::outcomeText(const ParseOutcome& outcome) const {
  switch (outcome.status) {
    case ParseStatus::kParsed:
      return {};
    case ParseStatus::kHelp:
      return usage();
    case ParseStatus::kError:
      return outcome.message + "\n" + usage();
  }
  return {};
}

// Both booleans start true, so a bare "-err" matters only after an earlier "-err=0"; turning one
// off takes a false word.
void defineToolOptions(FlagSet& flags, ToolOptions& values) {
  flags.addString("path", &values.path, "", "Watch directory");
  flags.addBool("err", &values.errOut, true, "Whether to display an error");
  flags.addBool("stdo", &values.stdOut, true, "Whether to display an standard output");
}

std::string invocationName(int argc, const char* const* argv) {
  // The checks run left to right, so argv[0] is read only once argc and argv allow it.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return "tend";
  return argv[0];
}

}  // namespace tend
