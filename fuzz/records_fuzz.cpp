// Fuzz target for inotify record decoding: any buffer gives only whole
// records, a short tail gives the short-read error, nothing is read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "watcher/records.h"

namespace {

std::uint32_t fieldAt(std::string_view bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tend::fuzzCheck;
  // libFuzzer's buffer is exactly `size` long, so AddressSanitizer flags any read past it.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const tend::Decoded d = tend::decodeRecords(in);

  // Walk the buffer record by record and compare with what was decoded.
  std::size_t at = 0;
  std::size_t n = 0;
  for (; n < d.records.size(); ++n) {
    fuzzCheck(size - at >= tend::kRecordHeaderSize, "a decoded record has a whole header");
    const std::size_t len = fieldAt(in, at + 12);
    fuzzCheck(len <= size - at - tend::kRecordHeaderSize, "a decoded record has its whole name");
    const tend::Record& r = d.records[n];
    fuzzCheck(static_cast<std::uint32_t>(r.wd) == fieldAt(in, at) && r.mask == fieldAt(in, at + 4) &&
                  r.cookie == fieldAt(in, at + 8),
              "the header fields are decoded as laid out");
    std::string_view name = in.substr(at + tend::kRecordHeaderSize, len);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    fuzzCheck(r.name == name, "the name is the field without its NUL padding");
    at += tend::kRecordHeaderSize + len;
  }
  // Decoding stops only where no whole record is left.
  const bool wholeLeft =
      size - at >= tend::kRecordHeaderSize && fieldAt(in, at + 12) <= size - at - tend::kRecordHeaderSize;
  fuzzCheck(!wholeLeft, "every whole record is decoded");
  const bool shortRead = at < size || size == 0;
  fuzzCheck(d.err.has_value() == shortRead, "a short tail, and only that, is the short-read error");
  if (d.err) fuzzCheck(d.err->text == tend::kShortReadText, "the short-read error has its text");
  return 0;
}
