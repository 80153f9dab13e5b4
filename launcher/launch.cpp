// clone(CLONE_VM | CLONE_VFORK) on a per-thread stack, and the child's raw system calls up to execve.
#include "launcher/launch.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/quote.h"
#include "base/sys_error.h"

namespace tend {
namespace {

// The child runs in our address space, with the calling thread's TLS, while
// that thread waits in the kernel. Whatever it runs must therefore not take a
// lock, allocate, set errno, check a stack canary or touch a sanitizer's
// state: its code is built without sanitizer instrumentation or stack
// protector, and it makes its system calls itself. The C library's wrappers
// would set our errno, and the sanitizers intercept several of them (the
// thread sanitizer's clone interceptor re-initialises its own state in the
// child, which here is the parent's state too).
// Clang still adds the thread sanitizer's function entry and exit hooks to
// no_sanitize("thread") code; its stronger attribute leaves them out too.
#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define TEND_CHILD_CODE \
  __attribute__((disable_sanitizer_instrumentation, no_sanitize("address", "thread", "undefined"), no_stack_protector))
#else
#define TEND_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))
#endif

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the child's system calls are written for x86-64 and AArch64 only"
#endif

// The kernel's own struct sigaction (not the C library's): handler, flags,
// restorer, and a mask of 64 signals, the same on x86-64 and AArch64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr long kSigsetSize = sizeof(std::uint64_t);
constexpr int kLastSignal = 64;

enum ChildCall : int { kNone = 0, kDup2, kSigaction, kSigprocmask, kExec };

// Filled by the parent; the child writes only failedCall and error, and the
// parent reads them after the clone has returned, when the child has either
// executed its program or ended.
struct ChildArgs {
  const LaunchPlan* plan;
  bool handlersCleared;
  int failedCall;
  int error;
};

[[gnu::always_inline]] TEND_CHILD_CODE inline long rawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

[[noreturn, gnu::always_inline]] TEND_CHILD_CODE inline void childFails(ChildArgs* args, ChildCall call, long ret) {
  args->failedCall = call;
  args->error = static_cast<int>(-ret);
  // 127, as a shell reports a command it could not run.
  for (;;) rawSyscall(SYS_exit_group, 127);
}

[[gnu::always_inline]] TEND_CHILD_CODE inline void setDefaultAction(ChildArgs* args, long sig) {
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  const long r = rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kSigsetSize);
  if (r < 0) childFails(args, kSigaction, r);
}

// The action the calling process has for `sig`, as the kernel keeps it.
[[gnu::always_inline]] TEND_CHILD_CODE inline void (*currentHandler(ChildArgs* args, long sig))(int) {
  KernelSigaction old;
  const long r = rawSyscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kSigsetSize);
  if (r < 0) childFails(args, kSigaction, r);
  return old.handler;
}

[[noreturn]] TEND_CHILD_CODE int childMain(void* p) {
  ChildArgs* args = static_cast<ChildArgs*>(p);
  const LaunchPlan* plan = args->plan;
  // dup2, made as dup3 without flags (AArch64 has no dup2 call): the sources
  // are all 3 or above, so they never equal a target, no copy overwrites a
  // later source, and each copy is without close-on-exec.
  for (long fd = 0; fd < 3; ++fd) {
    const long r = rawSyscall(SYS_dup3, plan->stdFds[fd], fd, 0);
    if (r < 0) childFails(args, kDup2, r);
  }
  // The tool's own threads share one CPU; the command gets the CPUs the tool
  // was given. A refusal (the CPU set shrank since) leaves it on the tool's
  // CPU, which is slower but runs it all the same.
  if (plan->cpuMask != nullptr) {
    rawSyscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(plan->cpuMask));
  }
  // Every signal is still blocked, so no handler of ours can run here. One
  // that ran after the mask is emptied would run on our memory, so each
  // caught signal gets its default action first (execve would reset it only
  // later); clone3 has done that already. Ignored signals stay ignored for
  // the command, as the tool got them, except SIGINT: a Ctrl-C typed at the
  // terminal must reach it.
  if (args->handlersCleared) {
    if (currentHandler(args, SIGINT) == SIG_IGN) setDefaultAction(args, SIGINT);
  } else {
    for (long sig = 1; sig <= kLastSignal; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      void (*handler)(int) = currentHandler(args, sig);
      const bool caught = handler != SIG_DFL && handler != SIG_IGN;
      if (caught || (sig == SIGINT && handler == SIG_IGN)) setDefaultAction(args, sig);
    }
  }
  const std::uint64_t none = 0;
  long r = rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetSize);
  if (r < 0) childFails(args, kSigprocmask, r);
  r = rawSyscall(SYS_execve, reinterpret_cast<long>(plan->file), reinterpret_cast<long>(plan->argv),
                 reinterpret_cast<long>(plan->envp));
  childFails(args, kExec, r);
}

// The stack a thread's children run on until execve: made at the thread's
// first launch, reused by every later one (each child is gone from it before
// the next clone), unmapped when the thread ends. A guard page below it turns
// an overflow into a crash of the child instead of a write into our memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = std::size_t{64} << 10;

  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kGuard + kSize);
  }

  // The 16-byte aligned top, or null (errno set) when no memory can be had.
  void* top() {
    if (base_ == nullptr) {
      void* p = ::mmap(nullptr, kGuard + kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      if (::mprotect(static_cast<char*>(p) + kGuard, kSize, PROT_READ | PROT_WRITE) != 0) {
        const int saved = errno;
        ::munmap(p, kGuard + kSize);
        errno = saved;
        return nullptr;
      }
      base_ = p;
    }
    return static_cast<char*>(base_) + kGuard + kSize;
  }

 private:
  static constexpr std::size_t kGuard = std::size_t{64} << 10;  // at least a page wherever we run
  void* base_ = nullptr;
};

thread_local ChildStack tChildStack;

// The clone system call itself, as clone or clone3 (`n`, with its first two
// arguments `a` and `b`; the rest are zero): the child starts on its own stack
// straight in `fn(arg)`, with no frame of ours beneath it. The parent gets the
// child's id or -errno, once the child has executed its program or ended.
[[gnu::noinline]] TEND_CHILD_CODE long cloneCall(long n, long a, long b, int (*fn)(void*), void* arg) {
#if defined(__x86_64__)
  // clone's order on x86-64: flags, stack, parent tid, child tid, tls.
  long ret;
  register long r10 asm("r10") = 0;
  register long r8 asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // fn and arg may sit in any register, %rbp too: take them before
      // ending the frame chain.
      "mov %[arg], %%rdi\n\t"
      "mov %[fn], %%rax\n\t"
      "xor %%ebp, %%ebp\n\t"
      "call *%%rax\n\t"
      "ud2\n"
      "1:"
      : "=a"(ret)
      : "0"(n), "D"(a), "S"(b), "d"(0L), "r"(r10), "r"(r8), [fn] "r"(fn), [arg] "r"(arg)
      : "rcx", "r11", "memory", "cc");
  return ret;
#else
  // clone's order on AArch64: flags, stack, parent tid, tls, child tid.
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = 0;
  register long x3 asm("x3") = 0;
  register long x4 asm("x4") = 0;
  asm volatile(
      "svc 0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x0, %[arg]\n\t"
      "mov x30, %[fn]\n\t"
      "mov x29, xzr\n\t"
      "blr x30\n\t"
      "brk #0\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), [fn] "r"(fn), [arg] "r"(arg)
      : "x30", "memory", "cc");
  return x0;
#endif
}

// clone3's arguments, as far as the first version of the call has them.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t childTid;
  std::uint64_t parentTid;
  std::uint64_t exitSignal;
  std::uint64_t stack;  // the lowest address
  std::uint64_t stackSize;
  std::uint64_t tls;
};

#ifndef CLONE_CLEAR_SIGHAND
#define CLONE_CLEAR_SIGHAND 0x100000000ULL
#endif
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

// Whether clone3 may still be tried: cleared for good when the kernel (before
// 5.5) or a seccomp filter (some container runtimes') refuses it.
std::atomic<bool> gClone3Usable{true};

bool clone3Refused(long ret) { return ret == -ENOSYS || ret == -EINVAL || ret == -EPERM; }

// The child of a clone that shares our memory and stops us until it has
// executed its program. clone3 with CLONE_CLEAR_SIGHAND has the kernel give
// every caught signal its default action in the child, which spares the child
// a look at each of the 64 signals: on some machines a system call costs a
// microsecond, and this is the path from a change to the command's start.
long cloneChild(void* stackTop, ChildArgs& args) {
  if (gClone3Usable.load(std::memory_order_relaxed)) {
    CloneArgs ca{};
    ca.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND;
    ca.exitSignal = SIGCHLD;
    ca.stack = reinterpret_cast<std::uintptr_t>(stackTop) - ChildStack::kSize;
    ca.stackSize = ChildStack::kSize;
    args.handlersCleared = true;
    const long ret = cloneCall(SYS_clone3, reinterpret_cast<long>(&ca), sizeof ca, childMain, &args);
    if (!clone3Refused(ret)) return ret;
    gClone3Usable.store(false, std::memory_order_relaxed);
  }
  args.handlersCleared = false;
  return cloneCall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, reinterpret_cast<long>(stackTop), childMain, &args);
}

// The calling thread's mask, set and restored by the system call itself: the
// C library's wrappers refuse to block the two real-time signals it keeps for
// itself, and a handler of either would run on our memory in the child too.
int setRawMask(const std::uint64_t* set, std::uint64_t* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, kSigsetSize));
}

// The file name is outside text (a command line, a PATH entry): escaped, it
// can neither forge a log line nor drive the terminal.
Error execError(const LaunchPlan& plan, int errnum) {
  return wrapError("fork/exec " + escapeText(plan.file), sysError(errnum));
}

void reapFailed(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void allowClone3ForTesting(bool allowed) { gClone3Usable.store(allowed); }

Result<pid_t> launchChild(const LaunchPlan& plan) {
  void* stackTop = tChildStack.top();
  if (stackTop == nullptr) return {-1, execError(plan, errno)};

  ChildArgs args{&plan, false, kNone, 0};
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old = 0;
  if (setRawMask(&all, &old) != 0) return {-1, wrapError("sigprocmask", sysError(errno))};
  const long ret = cloneChild(stackTop, args);
  setRawMask(&old, nullptr);

  if (ret < 0) return {-1, execError(plan, static_cast<int>(-ret))};
  const pid_t pid = static_cast<pid_t>(ret);
  switch (args.failedCall) {
    case kNone:
      return {pid, {}};
    case kExec:
      reapFailed(pid);
      return {-1, execError(plan, args.error)};
    case kDup2:
      reapFailed(pid);
      return {-1, wrapError("dup2", sysError(args.error))};
    case kSigaction:
      reapFailed(pid);
      return {-1, wrapError("sigaction", sysError(args.error))};
    default:
      reapFailed(pid);
      return {-1, wrapError("sigprocmask", sysError(args.error))};
  }
}

}  // namespace tend
