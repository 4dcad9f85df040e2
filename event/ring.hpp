// An io_uring ring with the input buffers it hands the kernel for
// receives (a provided-buffer ring): the set-up, the buffers' ins and outs,
// and the submissions the loop makes of them. The turn logic is the loop's
// (loop_uring.cpp).
#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace event {

constexpr unsigned kSubmissionEntries = 1024;
constexpr unsigned kCompletionEntries = 4096;
// Input lands in these until the loop has looked at it. Their total bounds
// what one turn can receive, and so what a connection that pipelines
// without reading can make the process hold beyond its kept input. The
// kernel takes them in turn, so each one handed out is soon touched: they
// are handed out as bursts of input need them, starting with a few.
constexpr unsigned kInputBuffers = 1024;  // the most; a power of two
constexpr unsigned kFirstInputBuffers = 64;
constexpr unsigned kInputBufferBytes = 1024;
constexpr unsigned kBufferGroup = 0;

// A ring with its provided input buffers, set up on the thread that will
// submit to it.
struct Ring {
    io_uring ring{};
    io_uring_buf_ring* buffers = nullptr;
    char* memory = nullptr;
    unsigned provided = 0;  // buffers handed to the kernel so far
    bool ready = false;

    // Sets up the ring and registers the buffer ring, handing the kernel
    // the first buffers. After a failure tearDown frees what was set up.
    base::Result<base::Ok> setUp();

    // Hands the kernel more buffers after it ran out: as many again as it
    // has, up to the most. Returns whether there were any left to hand.
    bool provideMore();

    // Frees the ring and the buffers, also after a failed setUp.
    void tearDown();

    std::string_view bytes(unsigned id, int size) const {
        return {memory + std::size_t(id) * kInputBufferBytes, std::size_t(size)};
    }
    void giveBack(unsigned id, int offset) {
        io_uring_buf_ring_add(buffers, memory + std::size_t(id) * kInputBufferBytes, kInputBufferBytes,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(kInputBuffers), offset);
    }
    void giveBack(unsigned id) {
        giveBack(id, 0);
        io_uring_buf_ring_advance(buffers, 1);
    }

    // A free submission entry, submitting what is queued if none is left.
    io_uring_sqe* next() {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        while (sqe == nullptr) {
            io_uring_submit(&ring);
            sqe = io_uring_get_sqe(&ring);
        }
        return sqe;
    }

    // Whether an entry queued and not yet submitted names descriptor fd:
    // the kernel looks the number up only when it is submitted, so that
    // one closed before then would reach whatever took the number next.
    bool queuedFor(int fd) const {
        for (unsigned i = ring.sq.sqe_head; i != ring.sq.sqe_tail; ++i)
            if (ring.sq.sqes[i & ring.sq.ring_mask].fd == fd) return true;
        return false;
    }

    // Multishot: completions go on until cancelled; otherwise one.
    void armReceive(int fd, std::uint64_t data, bool multishot = true) {
        io_uring_sqe* sqe = next();
        if (multishot)
            io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
        else
            io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kBufferGroup;
        io_uring_sqe_set_data64(sqe, data);
    }
};

}  // namespace event
