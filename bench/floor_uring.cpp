// The floor (floor.cpp) on io_uring: the least an io_uring server can do
// for the same answers, to measure the io_uring loop against what its kind
// of loop costs rather than against epoll's. A thread per CPU of its
// affinity, each pinned, with a listening socket of its own (SO_REUSEPORT)
// and a ring of its own; a multishot accept, and on each connection a
// multishot receive into the thread's buffer ring. Each received chunk gets
// one send of a fixed 302 for every request head it holds, the last one
// saying `Connection: close` when a request asks for it, and the connection
// is then ended (see answer() for why by system calls). No parsing, no file,
// no date.
//
//   floor_uring PORT
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "floor_common.hpp"

namespace {

using floor_common::kAnswer;
using floor_common::kClosingAnswer;

// Every answer is the same bytes, so a send of n answers points at the last
// n of a run of them made once: no connection has an output buffer of its
// own. A chunk of more requests than a run holds gets several sends, linked
// so that they leave in order.
constexpr std::size_t kRun = 64;
std::string gAnswers;  // kRun answers
std::string gClosing;  // kRun - 1 answers, then the closing one

constexpr unsigned kSubmissions = 4096;
constexpr unsigned kCompletions = 16384;
// Enough buffers for every connection of a turn to bring a chunk at 1,000
// connections on one thread; a chunk is a few requests, at most a
// pipelined batch.
constexpr unsigned kBuffers = 4096;
constexpr unsigned kBufferBytes = 2048;
constexpr unsigned short kGroup = 0;

enum Op : std::uint64_t { kAccept, kReceive, kSend, kClose };
std::uint64_t tag(int fd, Op op) { return std::uint64_t(fd) << 8 | op; }
int fdOf(std::uint64_t data) { return int(data >> 8); }
Op opOf(std::uint64_t data) { return Op(data & 0xff); }

class Server {
public:
    Server(int port, unsigned descriptors) : listener_(floor_common::listenOn(port, true)), ending_(descriptors) {
        setUpRing();
        setUpBuffers();
        armAccept();
    }

    [[noreturn]] void run() {
        for (;;) {
            io_uring_submit_and_wait(&ring_, 1);
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                handle(*cqe);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            // Buffers given back in the turn reach the kernel with the
            // turn's submissions, before a receive re-armed in it needs one.
            if (returned_ > 0) {
                io_uring_buf_ring_advance(buffers_, returned_);
                returned_ = 0;
            }
        }
    }

private:
    [[noreturn]] static void fail(const char* what, int r) {
        std::fprintf(stderr, "floor_uring: %s: %s\n", what, std::strerror(-r));
        std::exit(1);
    }

    // The completions of a turn are worked off when the thread waits for
    // them (DEFER_TASKRUN, one issuer), else at the next system call with the
    // kernel only flagging that work waits (COOP_TASKRUN), on kernels that
    // refuse the first; without either on the oldest.
    void setUpRing() {
        const unsigned modes[] = {
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
            IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
            0,
        };
        int r = -EINVAL;
        for (const unsigned mode : modes) {
            io_uring_params params{};
            params.flags = mode | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
            params.cq_entries = kCompletions;
            r = io_uring_queue_init_params(kSubmissions, &ring_, &params);
            if (r != -EINVAL) break;
        }
        if (r < 0) fail("io_uring_setup", r);
        // Each wait then skips looking the ring's descriptor up.
        io_uring_register_ring_fd(&ring_);
    }

    // io_uring_setup_buf_ring's work, which this liburing does not have.
    void setUpBuffers() {
        void* ring = ::mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* memory = ::mmap(nullptr, std::size_t(kBuffers) * kBufferBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED || memory == MAP_FAILED) fail("mmap", -ENOMEM);
        buffers_ = static_cast<io_uring_buf_ring*>(ring);
        memory_ = static_cast<char*>(memory);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(ring);
        reg.ring_entries = kBuffers;
        reg.bgid = kGroup;
        const int r = io_uring_register_buf_ring(&ring_, &reg, 0);
        if (r < 0) fail("io_uring_register_buf_ring", r);
        io_uring_buf_ring_init(buffers_);
        for (unsigned id = 0; id < kBuffers; ++id)
            io_uring_buf_ring_add(buffers_, memory_ + std::size_t(id) * kBufferBytes, kBufferBytes,
                                  static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers), int(id));
        io_uring_buf_ring_advance(buffers_, int(kBuffers));
    }

    void giveBack(unsigned id) {
        io_uring_buf_ring_add(buffers_, memory_ + std::size_t(id) * kBufferBytes, kBufferBytes,
                              static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers), returned_++);
    }

    // Room for `count` entries in one submission: a linked chain must not
    // be split over two.
    void reserve(unsigned count) {
        if (io_uring_sq_space_left(&ring_) < count) io_uring_submit(&ring_);
    }

    io_uring_sqe* next() {
        reserve(1);
        return io_uring_get_sqe(&ring_);
    }

    void armAccept() {
        io_uring_sqe* sqe = next();
        io_uring_prep_multishot_accept(sqe, listener_, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(sqe, tag(0, kAccept));
    }

    void armReceive(int fd) {
        io_uring_sqe* sqe = next();
        io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kGroup;
        io_uring_sqe_set_data64(sqe, tag(fd, kReceive));
    }

    void close(int fd) {
        io_uring_sqe* sqe = next();
        io_uring_prep_close(sqe, fd);
        io_uring_sqe_set_data64(sqe, tag(fd, kClose));
    }

    void handle(const io_uring_cqe& cqe) {
        const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
        const int fd = fdOf(data);
        switch (opOf(data)) {
            case kAccept:
                if (cqe.res >= 0) {
                    ending_[cqe.res] = false;
                    armReceive(cqe.res);
                }
                if (cqe.flags & IORING_CQE_F_MORE) return;
                // Ended for want of room (a full completion queue, no
                // descriptor left) it goes on; refused, it would spin.
                if (cqe.res == -EINVAL || cqe.res == -EBADF || cqe.res == -ENOTSOCK) fail("accept", cqe.res);
                armAccept();
                return;
            case kReceive: return received(fd, cqe);
            default: return;  // sends and closes: the receive's end tells what to do
        }
    }

    void received(int fd, const io_uring_cqe& cqe) {
        if (cqe.res > 0) {
            const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
            const std::string_view request(memory_ + std::size_t(id) * kBufferBytes, std::size_t(cqe.res));
            if (!ending_[fd]) answer(fd, request);
            giveBack(id);
        }
        if (cqe.flags & IORING_CQE_F_MORE) return;
        // The receive has ended: out of buffers or ended by the kernel, it
        // goes on; at the connection's end (the client's, or the shutdown
        // after a closing answer), the descriptor goes.
        if (cqe.res == -ENOBUFS || (cqe.res > 0 && !ending_[fd])) return armReceive(fd);
        close(fd);
    }

    void answer(int fd, std::string_view request) {
        std::size_t heads = 0;
        for (std::size_t at = request.find("\r\n\r\n"); at != std::string_view::npos;
             at = request.find("\r\n\r\n", at + 4))
            ++heads;
        if (heads == 0) return;
        const bool ending = request.find("Connection: close") != std::string_view::npos;
        if (ending) {
            // The FIN has to leave right behind the answer, as a close(2)
            // after a write(2) sends it: a client that has read its answer
            // before the FIN comes closes first, its port then waits out
            // TIME_WAIT, and at this rate wrk runs out of ports (a fifth
            // of the epoll floor's figure, measured). The ring cannot do
            // that: the armed receive holds the socket, so that a close
            // through the ring sends nothing until the receive ends;
            // cancelling the receive first, linking a shutdown (which the
            // kernel hands to a worker thread) or closing behind a
            // single-shot first receive each left the FIN a turn or more
            // late, as slow. So the closing answer and a shutdown are system
            // calls: SHUT_RD too, so that the armed receive ends now, and
            // the ring closes the descriptor at its end.
            ending_[fd] = true;
            for (std::size_t left = heads; left > 0;) {
                const std::string_view bytes = nextSend(left, ending);
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        reserve(unsigned((heads + kRun - 1) / kRun));
        for (std::size_t left = heads; left > 0;) {
            const std::string_view bytes = nextSend(left, ending);
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            // MSG_WAITALL: a short send is retried by the kernel, not ended.
            io_uring_prep_send(sqe, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_WAITALL);
            io_uring_sqe_set_data64(sqe, tag(fd, kSend));
            if (left > 0) sqe->flags |= IOSQE_IO_LINK;
        }
    }

    // The next send of the answers to `left` requests, the last of them
    // closing if `ending`: whole runs first, the closing answer in the last.
    static std::string_view nextSend(std::size_t& left, bool ending) {
        const std::size_t n = left > kRun ? kRun : left;
        left -= n;
        const bool closing = ending && left == 0;
        const std::string& from = closing ? gClosing : gAnswers;
        const std::size_t bytes = n * kAnswer.size() + (closing ? kClosingAnswer.size() - kAnswer.size() : 0);
        return {from.data() + from.size() - bytes, bytes};
    }

    io_uring ring_{};
    const int listener_;
    // By descriptor: whether the connection's answer has ended it.
    std::vector<bool> ending_;
    io_uring_buf_ring* buffers_ = nullptr;
    char* memory_ = nullptr;
    int returned_ = 0;
};

void serve(int port, unsigned descriptors) {
    // Set up on its own thread: a ring of one issuer belongs to the thread
    // that made it.
    Server server(port, descriptors);
    server.run();
}

}  // namespace

int main(int argc, char** argv) {
    const int port = floor_common::portArgument(argc, argv, "floor_uring");
    for (std::size_t i = 0; i < kRun; ++i) gAnswers += kAnswer;
    for (std::size_t i = 0; i + 1 < kRun; ++i) gClosing += kAnswer;
    gClosing += kClosingAnswer;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const unsigned descriptors = unsigned(std::min<rlim_t>(files.rlim_cur, 1u << 20));
    floor_common::servePinned([port, descriptors] { serve(port, descriptors); });
}
