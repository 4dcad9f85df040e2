// Runs a program with io_uring refused, as the default seccomp profiles of
// container runtimes refuse it: io_uring_setup fails with EPERM, and every
// other system call is allowed.
//
//   refuse-io-uring PROGRAM [ARGUMENT...]
//
// PROGRAM is a path (no search of PATH) and replaces this process, keeping
// its pid, so that whoever started it can signal and measure it as PROGRAM.
// The filter holds for PROGRAM, its threads and its children, and cannot be
// lifted. Exits with status 2 when no program is named, and with 127 and
// one line on standard error when the filter cannot be installed or
// PROGRAM cannot be run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the audit architecture of this target is not known here"
#endif

int fail(const char* what, const char* detail) {
    std::fprintf(stderr, "refuse-io-uring: %s: %s\n", what, detail);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: refuse-io-uring PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // A call made through another ABI carries that ABI's numbers, so
        // the number below says nothing about it.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without it an unprivileged process may not install a filter, and a
    // set-user-ID program could be run with calls refused to it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no_new_privs", std::strerror(errno));
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return fail("seccomp filter", std::strerror(errno));
    ::execv(argv[1], argv + 1);
    return fail(argv[1], std::strerror(errno));
}
