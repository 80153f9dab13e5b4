// Builds printed and logged lines by the one rule all output follows.
#include "base/line.h"

namespace tend {

std::string makeLine(std::initializer_list<Operand> operands) {
  std::size_t size = operands.size() + 1;
  for (const Operand& op : operands) size += op.text.size();
  std::string line;
  line.reserve(size);
  bool first = true;
  for (const Operand& op : operands) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(op.text);
  }
  line.push_back('\n');
  return line;
}

}  // namespace tend
