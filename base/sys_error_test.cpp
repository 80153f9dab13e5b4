// System error texts for every errno a user of the tool can meet.
#include "base/sys_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace tend {
namespace {

TEST(SysErrorText, IsTheLowerCasedDescription) {
  const struct {
    int errnum;
    const char* want;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {E2BIG, "argument list too long"},
      {ENOEXEC, "exec format error"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {ENOSPC, "no space left on device"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
      {EISDIR, "is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(sysErrorText(c.errnum), c.want) << "errno " << c.errnum;
}

TEST(SysErrorText, NumbersWithoutDescriptionAreSpelledOut) {
  EXPECT_EQ(sysErrorText(0), "errno 0");
  EXPECT_EQ(sysErrorText(4095), "errno 4095");
  EXPECT_EQ(sysErrorText(-3), "errno -3");
}

}  // namespace
}  // namespace tend
