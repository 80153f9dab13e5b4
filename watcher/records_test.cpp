// Tests of record decoding.
#include "watcher/records.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>

namespace tend {
namespace {

// One record as the kernel lays it out, the name padded with NULs to `len`.
std::string rawRecord(int wd, std::uint32_t mask, std::string_view name = "", std::uint32_t len = 0) {
  if (len < name.size()) len = static_cast<std::uint32_t>(name.size());
  std::string out(kRecordHeaderSize + len, '\0');
  const std::uint32_t fields[4] = {static_cast<std::uint32_t>(wd), mask, 0, len};
  std::memcpy(out.data(), fields, sizeof fields);
  std::memcpy(out.data() + kRecordHeaderSize, name.data(), name.size());
  return out;
}

TEST(DecodeRecords, WholeRecordsWithPaddingStripped) {
  const std::string bytes =
      rawRecord(1, IN_CREATE, "a.txt", 16) + rawRecord(2, IN_DELETE_SELF) + rawRecord(3, IN_MODIFY, "exactly16bytes!!");
  const Decoded d = decodeRecords(bytes);
  EXPECT_FALSE(d.err);
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0].wd, 1);
  EXPECT_EQ(d.records[0].mask, std::uint32_t{IN_CREATE});
  EXPECT_EQ(d.records[0].name, "a.txt");
  EXPECT_EQ(d.records[1].name, "");
  EXPECT_EQ(d.records[1].mask, std::uint32_t{IN_DELETE_SELF});
  EXPECT_EQ(d.records[2].name, "exactly16bytes!!");
}

TEST(DecodeRecords, ShortOrCutBuffersGiveTheShortReadError) {
  const std::string whole = rawRecord(1, IN_CREATE, "a", 16);
  struct Case {
    std::string bytes;
    std::size_t records;
  } cases[] = {
      {"", 0},
      {whole.substr(0, 15), 0},
      {whole.substr(0, 20), 0},         // name runs past the end
      {whole + whole.substr(0, 8), 1},  // a partial header after a whole record
      {rawRecord(1, IN_CREATE).substr(0, 12) + std::string("\xff\xff\xff\xff", 4), 0},  // len of 4 GiB
  };
  for (const Case& c : cases) {
    const Decoded d = decodeRecords(c.bytes);
    ASSERT_TRUE(d.err) << c.bytes.size();
    EXPECT_EQ(d.err->text, kShortReadText);
    EXPECT_EQ(d.records.size(), c.records) << c.bytes.size();
  }
}

}  // namespace
}  // namespace tend
