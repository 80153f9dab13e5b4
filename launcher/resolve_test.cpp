// Tests of resolving a program name through a given PATH.
#include "launcher/resolve.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/state_guards.h"
#include "testing/temp_dir.h"

namespace tend {
namespace {

// Runs the test from inside a scratch directory, so that relative PATH
// entries have something to find; the guard brings the old directory back.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("a/prog", "#!/bin/sh\n");
    dir.write("b/prog", "#!/bin/sh\n");
    dir.write("a/plain", "data\n", 0644);
    dir.write("b/plain", "#!/bin/sh\n");
    dir.write("a/sub/keep", "");
    dir.write("cwd/prog", "#!/bin/sh\n");
    dir.write("cwd/here", "#!/bin/sh\n");  // in the current directory only
    std::filesystem::create_symlink(dir / "a/prog", dir / "b/link");
    std::filesystem::create_symlink(dir / "nowhere", dir / "b/dangling");
    std::filesystem::current_path(dir / "cwd");
  }
  // "@" in a case stands for the scratch directory.
  std::string expand(std::string s) const {
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path());
    return s;
  }

  TempDir dir;
  WorkingDirGuard cwd;  // after dir: the way back is taken before dir goes
};

TEST_F(Resolve, SearchesPathInOrder) {
  const std::string notFound = ": executable file not found in $PATH";
  const std::string relative = ": cannot run executable found relative to current directory";
  struct Case {
    std::string name, path, want;  // want: a file, or an error text starting with "exec: "
  };
  const Case cases[] = {
      {"prog", "@/a:@/b", "@/a/prog"},
      {"prog", "@/b:@/a", "@/b/prog"},
      {"prog", "@/a/../b//", "@/b/prog"},          // candidates are cleaned
      {"plain", "@/a:@/b", "@/b/plain"},           // no execute bit: go on
      {"sub", "@/a", "exec: \"sub\"" + notFound},  // a directory never qualifies
      {"link", "@/b", "@/b/link"},                 // links are followed
      {"dangling", "@/b", "exec: \"dangling\"" + notFound},
      {"prog", "", "exec: \"prog\"" + notFound},  // unset or empty
      {"nothere", "@/a:@/b", "exec: \"nothere\"" + notFound},
      {"prog", ":@/a", "exec: \"prog\"" + relative},  // "" is "." and comes first
      {"prog", "@/a:", "@/a/prog"},
      {"prog", "@/a::@/b", "@/a/prog"},
      {"here", "@/a::@/b", "exec: \"here\"" + relative},  // "" in the middle...
      {"here", "@/a:", "exec: \"here\"" + relative},      // ... and at the end too
      {"prog", ".", "exec: \"prog\"" + relative},
      {"prog", "../cwd:@/a", "exec: \"prog\"" + relative},  // later entries are not tried
      {"prog", "@/nowhere:@/b", "@/b/prog"},
      {"/", "@/a", "exec: \"/\": is a directory"},
      {"", "@/a", "exec: no command"},
      {"./prog", "", "./prog"},  // a name with "/" is taken as it is, untested
      {"@/a/plain", "", "@/a/plain"},
      {"/no/such/file", "@/a", "/no/such/file"},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = resolveCommand(expand(c.name), expand(c.path));
    const std::string want = expand(c.want);
    const std::string text = got.err ? got.err->text : got.value;
    EXPECT_EQ(text, want) << c.name << " in " << c.path;
    EXPECT_EQ(got.err.has_value(), want.starts_with("exec: ")) << c.name << " in " << c.path;
  }
}

int refusedAsUnimplemented(const char*) {
  errno = ENOSYS;
  return -1;
}
int refusedAsNotPermitted(const char*) {
  errno = EPERM;
  return -1;
}
int deniedAccess(const char*) {
  errno = EACCES;
  return -1;
}

TEST_F(Resolve, AccessCheckFallsBackToAnyExecuteBit) {
  const std::string ownerOnly = dir.write("modes/owner-x", "", 0100);
  const std::string otherOnly = dir.write("modes/other-x", "", 0601);
  const std::string none = dir.write("modes/none", "", 0666);
  for (AccessCheck refused : {refusedAsUnimplemented, refusedAsNotPermitted}) {
    EXPECT_TRUE(isExecutableFile(ownerOnly, refused));
    EXPECT_TRUE(isExecutableFile(otherOnly, refused));
    EXPECT_FALSE(isExecutableFile(none, refused));
    EXPECT_FALSE(isExecutableFile(dir / "a", refused));
  }
  // A real refusal is final, whatever the bits say.
  EXPECT_FALSE(isExecutableFile(ownerOnly, deniedAccess));
  EXPECT_EQ(resolveCommand("owner-x", dir / "modes", refusedAsUnimplemented).value, dir / "modes/owner-x");
}

}  // namespace
}  // namespace tend
