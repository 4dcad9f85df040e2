// What the loop serving a connection lends the protocol and the handler:
// the turn its input belongs to, which lets a handler check its
// configuration once for a whole batch of requests rather than once for
// each; whether a large answer may be built now (the memory budget of the
// whole process), so that it is counted before it exists rather than shed
// after; room for the handler's file when a load does not fit; and whether
// connections are still kept alive (a stop ends that); and the router its
// requests go to.
// A loop makes one, passes it to every ConnectionInput::serve, and alone
// uses it; where no loop runs, noLoop() stands in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "http/kept_answer.hpp"

namespace httpd {

class Router;

// Answers below this size are built without asking.
inline constexpr std::size_t kAnswerBytesWithoutAsking = 64 * 1024;

class ServeContext {
public:
    // Asked with the most an answer will hold while it is built and
    // written; true counts those bytes as held until the loop settles them.
    using AnswerRoom = bool (*)(void* owner, std::size_t bytes);

    // Asked when the handler's file cannot be loaded for want of memory:
    // the loop sheds what clients hold past their share now, but for the
    // connection being served, and asks the other loops to do the same.
    using FileRoom = void (*)(void* owner);

    ServeContext() = default;
    // room(owner, bytes) says whether a large answer may be built;
    // fileRoom(fileRoomOwner) makes room for the file; every answer ends
    // its connection once *stopping is true.
    ServeContext(AnswerRoom room, void* owner, FileRoom fileRoom, void* fileRoomOwner,
                 const std::atomic<bool>* stopping)
        : room_(room), owner_(owner), fileRoom_(fileRoom), fileRoomOwner_(fileRoomOwner), stopping_(stopping) {}

    // The loop calls this before it may serve input that came after the
    // last call: a new batch of completions, fixed at once, or a read from
    // a socket. A new turn begins there only if the handler looked at the
    // current one, so reads made before any request is served share a turn.
    void freshInput() {
        if (turn_ != 0 && !turnLookedAt_) return;
        ++turn_;
        turnLookedAt_ = false;
    }
    // The handler's turn, or 0 where no loop runs. Every request served
    // while this returns the same non-zero value was received before the
    // first call that returned it, so a file read at that first call is as
    // fresh for all of them as a read of its own would be.
    std::uint64_t inputTurn() {
        if (turn_ == 0) return 0;
        turnLookedAt_ = true;
        return turn_;
    }

    // The turn under way, without looking at it: 0 where no loop runs, or
    // before the first input.
    std::uint64_t currentTurn() const { return turn_; }
    // The loop's last answer kept for its turn (kept_answer.hpp); never
    // used where no loop runs.
    KeptAnswer& keptAnswer() { return kept_; }

    // Lets a run of the kept head that is the whole of what a connection
    // is served at once be answered from the kept answer's shared run
    // (SharedAnswers), which the loop takes after each serve call, in place
    // of copies in the connection's output. Only a loop that sends what it
    // takes asks for this; elsewhere every answer is in out.
    void shareKeptAnswers() { sharing_ = true; }
    // Where the answers of the serve call under way may go; nullptr where
    // they are not shared.
    SharedAnswers* sharedAnswers() { return sharing_ ? &shared_ : nullptr; }
    // Whether the serve call under way answered through sharedAnswers().
    bool answeredShared() const { return shared_.bytes != 0; }
    // What the last serve call answered through sharedAnswers(), if
    // anything; none is left.
    SharedAnswers takeSharedAnswers() { return std::exchange(shared_, SharedAnswers{}); }

    // Whether an answer of `bytes` may be built now.
    bool roomForAnswer(std::size_t bytes) const {
        return bytes < kAnswerBytesWithoutAsking || room_ == nullptr || room_(owner_, bytes);
    }
    // Makes room for the file, where a loop can.
    void makeRoomForFile() const {
        if (fileRoom_ != nullptr) fileRoom_(fileRoomOwner_);
    }
    // The router this loop's requests go to; nullptr: the default one.
    void routeWith(const Router* router) { router_ = router; }
    const Router* router() const { return router_; }

    // Whether a connection may be kept alive after its answer.
    bool keepingAlive() const { return stopping_ == nullptr || !stopping_->load(std::memory_order_relaxed); }

    // For serving where no loop runs (tests, tools): turn 0 (the handler
    // checks its configuration every time), any answer may be built, and
    // connections are kept alive. Never changed, so any thread may use it.
    static ServeContext& noLoop() {
        static ServeContext none;
        return none;
    }

private:
    std::uint64_t turn_ = 0;
    bool turnLookedAt_ = false;
    AnswerRoom room_ = nullptr;
    void* owner_ = nullptr;
    FileRoom fileRoom_ = nullptr;
    void* fileRoomOwner_ = nullptr;
    const std::atomic<bool>* stopping_ = nullptr;
    const Router* router_ = nullptr;
    KeptAnswer kept_;
    bool sharing_ = false;
    SharedAnswers shared_;
};

}  // namespace httpd
