// Decoding of the records that a read of an inotify descriptor returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tend {

// struct inotify_event without its name: wd, mask, cookie, len.
inline constexpr std::size_t kRecordHeaderSize = 16;

inline constexpr std::string_view kShortReadText = "short read from inotify";

struct Record {
  int wd = 0;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // empty for a record about the watched entry itself
};

struct Decoded {
  std::vector<Record> records;
  Err err;  // the short-read error, after whatever whole records came first
};

// Pure; any bytes are accepted. Only whole records are decoded: a buffer
// shorter than one header, or a tail that does not hold a whole record, gives
// the short-read error, and nothing past the end of `bytes` is read.
Decoded decodeRecords(std::string_view bytes);

}  // namespace tend
