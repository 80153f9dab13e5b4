// The line rule: operands joined by one blank and ended by a newline.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tend {

// One operand of a line: a text, or an error value whose text it shows
// ("<nil>" when there is no error).
struct Operand {
  Operand(std::string_view t) : text(t) {}
  Operand(const char* t) : text(t) {}
  Operand(const std::string& t) : text(t) {}
  Operand(const Error& e) : text(e.text) {}
  Operand(const Err& e) : text(e ? std::string_view(e->text) : std::string_view("<nil>")) {}
  std::string_view text;
};

// "a b c\n" for {"a", "b", "c"}; "\n" for no operands.
std::string makeLine(std::initializer_list<Operand> operands);

}  // namespace tend
