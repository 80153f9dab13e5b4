// Decoding of inotify records from a byte buffer.
#include "watcher/records.h"

#include <cstring>

namespace tend {

namespace {

std::uint32_t word(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);  // the buffer may be unaligned when it comes from a fuzzer
  return v;
}

}  // namespace

Decoded decodeRecords(std::string_view bytes) {
  Decoded out;
  std::size_t at = 0;
  while (bytes.size() - at >= kRecordHeaderSize) {
    const char* h = bytes.data() + at;
    Record r;
    r.wd = static_cast<int>(word(h));
    r.mask = word(h + 4);
    r.cookie = word(h + 8);
    const std::size_t len = word(h + 12);
    if (len > bytes.size() - at - kRecordHeaderSize) break;
    std::string_view name = bytes.substr(at + kRecordHeaderSize, len);
    // The kernel pads the name with NULs up to an aligned length.
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    r.name.assign(name);
    out.records.push_back(std::move(r));
    at += kRecordHeaderSize + len;
  }
  if (at < bytes.size() || bytes.empty()) out.err = makeError(std::string(kShortReadText));
  return out;
}

}  // namespace tend
