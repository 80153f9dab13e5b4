// The two reports of a run, in their fixed order.
#include "launcher/report.h"

#include "base/write_all.h"
#include "log/log.h"

namespace tend {

void reportRun(const RunResult& run, bool errOut, bool stdOut, int outFd) {
  if (errOut && run.err) logLine({"error:", *run.err});
  // A two-piece writev: a large output gets its newline without a copy.
  if (stdOut) writeAll2(outFd, run.out.view(), "\n");
}

}  // namespace tend
