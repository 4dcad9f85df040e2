#include "event/ring.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "base/system_error.hpp"

namespace event {

base::Result<base::Ok> Ring::setUp() {
    // Completions are worked off only when the loop waits for them, not
    // on the way back from each system call a handler makes (the file
    // read): measured faster here than cooperative task running, which
    // older kernels fall back to.
    int r = -EINVAL;
    for (const unsigned mode : {IORING_SETUP_DEFER_TASKRUN, IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG}) {
        io_uring_params params{};
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_CQSIZE | mode;
        params.cq_entries = kCompletionEntries;
        r = io_uring_queue_init_params(kSubmissionEntries, &ring, &params);
        if (r != -EINVAL) break;
    }
    if (r < 0) return base::Error{"io_uring_setup: " + base::systemErrorText(-r), -r};
    ready = true;
    // Registered by hand: this liburing has no helper for it.
    void* ringMemory = ::mmap(nullptr, kInputBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* bufferMemory = ::mmap(nullptr, std::size_t(kInputBuffers) * kInputBufferBytes,
                                PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Kept at once, so that tearDown frees them whatever fails next.
    if (ringMemory != MAP_FAILED) buffers = static_cast<io_uring_buf_ring*>(ringMemory);
    if (bufferMemory != MAP_FAILED) memory = static_cast<char*>(bufferMemory);
    if (buffers == nullptr || memory == nullptr) return base::Error{"mmap: out of memory", ENOMEM};
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
    reg.ring_entries = kInputBuffers;
    reg.bgid = kBufferGroup;
    r = io_uring_register_buf_ring(&ring, &reg, 0);
    if (r < 0) return base::Error{"io_uring_register: " + base::systemErrorText(-r), -r};
    io_uring_buf_ring_init(buffers);
    provideMore();
    return base::Ok{};
}

bool Ring::provideMore() {
    const unsigned more = std::min(std::max(provided, kFirstInputBuffers), kInputBuffers - provided);
    for (unsigned i = 0; i < more; ++i) giveBack(provided + i, int(i));
    io_uring_buf_ring_advance(buffers, int(more));
    provided += more;
    return more > 0;
}

void Ring::tearDown() {
    if (ready) io_uring_queue_exit(&ring);
    if (buffers != nullptr) ::munmap(buffers, kInputBuffers * sizeof(io_uring_buf));
    if (memory != nullptr) ::munmap(memory, std::size_t(kInputBuffers) * kInputBufferBytes);
}

}  // namespace event
