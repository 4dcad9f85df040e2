// What one loop knows of its live connections for the decisions that look
// past a single connection: which are quietest (to make room for new ones,
// in the order lifecycle.hpp gives, and to drain on stop), and how many
// bytes they hold together (to keep the whole process within its memory
// budget, ClientMemory).
//
// A connection that is open and not closing stands in one of two lists,
// each quietest first:
//   idle  no request begun, no output waiting (a kept-alive connection)
//   busy  an unfinished request, kept input, or output its socket has not
//         taken
// Connection carries quietPrev, quietNext, a 2-bit quietIn, an 8-bit
// heldCode and a 14-bit quietSince; one loop thread uses a book. What a
// connection holds is kept as a rounded-up approximation (within an
// eighth), and when it last made progress in sixteenths of a second,
// modulo about 17 minutes: enough to tell a connection quiet for a while
// from one that just spoke, in 3 bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/metrics.hpp"
#include "event/memory_budget.hpp"
#include "event/quiet_list.hpp"

namespace event {

template <class Connection>
class ConnectionBook {
public:
    enum : unsigned { kNowhere = 0, kIdle = 1, kBusy = 2 };

    using Clock = std::chrono::steady_clock;

    // Counts into memory, which every loop shares.
    explicit ConnectionBook(ClientMemory& memory) : memory_(&memory), epoch_(Clock::now()) {}
    // With a budget of its own, for a book alone.
    explicit ConnectionBook(std::size_t budgetBytes)
        : own_(std::make_unique<ClientMemory>(budgetBytes)), memory_(own_.get()), epoch_(Clock::now()) {}
    ~ConnectionBook() { memory_->add(-static_cast<long long>(published_)); }
    ConnectionBook(const ConnectionBook&) = delete;
    ConnectionBook& operator=(const ConnectionBook&) = delete;

    // The time for the updates that follow; once a turn.
    void tick(Clock::time_point now) {
        stamp_ = unsigned((now - epoch_) / kTick) & kStampMask;
    }
    // How long c has made no progress, up to the stamp's range.
    Clock::duration quietFor(const Connection* c) const { return ((stamp_ - c->quietSince) & kStampMask) * kTick; }

    // c has changed: held is what it holds now (kept input and output).
    // With progress (bytes came or went), c moves behind every other
    // connection of its list.
    void update(Connection* c, std::size_t held, bool progress) {
        const unsigned code = codeFor(held);
        release(bytesOf(c->heldCode));
        held_ += bytesOf(code);
        c->heldCode = code;
        publish();
        if (progress) c->quietSince = stamp_;
        const unsigned where = held == 0 ? kIdle : kBusy;
        if (where == c->quietIn && (!progress || list(where).back() == c)) return;
        if (c->quietIn != kNowhere) list(c->quietIn).remove(c);
        list(where).pushBack(c);
        c->quietIn = where;
    }

    // c closes or lingers: out of its list, its bytes no longer counted.
    void forget(Connection* c) {
        release(bytesOf(c->heldCode));
        publish();
        c->heldCode = 0;
        if (c->quietIn != kNowhere) list(c->quietIn).remove(c);
        c->quietIn = kNowhere;
    }

    QuietList<Connection>& idle() { return idle_; }
    std::size_t idleCount() const { return idle_.size(); }
    std::size_t busyCount() const { return busy_.size(); }
    QuietList<Connection>& busy() { return busy_; }

    // Calls close(c) for up to n connections, to free their descriptors,
    // in the order place(c, idle, quietFor(c)) gives: an optional place,
    // lower first, none for a connection that stays. Places among the idle
    // must follow their list (the quietest first), so that only the first
    // n of them are looked at; the busy ones are all looked at once.
    // close(c) must take c out of the book.
    template <class Place, class Close>
    void makeRoom(std::size_t n, Place&& place, Close&& close) {
        if (n == 0) return;
        using Where = std::decay_t<decltype(*place(idle_.front(), true, Clock::duration()))>;
        std::vector<std::pair<Where, Connection*>> candidates;
        std::size_t idleSeen = 0;
        for (Connection* c = idle_.front(); c != nullptr && idleSeen < n; c = QuietList<Connection>::after(c))
            if (const auto where = place(c, true, quietFor(c))) {
                candidates.emplace_back(*where, c);
                ++idleSeen;
            }
        for (Connection* c = busy_.front(); c != nullptr; c = QuietList<Connection>::after(c))
            if (const auto where = place(c, false, quietFor(c))) candidates.emplace_back(*where, c);
        const std::size_t closing = std::min(n, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + closing, candidates.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < closing; ++i) {
            base::metrics::count(base::metrics::Counter::kShedForDescriptors);
            close(candidates[i].second);
        }
    }

    // Over the budget: calls shed(c) for the quietest connections that hold
    // more than their share (held(c)), then for any quiet one, until what is
    // held fits. shed(c) must leave c holding little or take it out.
    template <class Held, class Shed>
    void keepWithinBudget(Held&& held, Shed&& shed) {
        if (shedding_) return;  // shed(c) updates the book
        shedding_ = true;
        for (int pass = 0; pass < 2 && overBudget(); ++pass) {
            const std::size_t share = pass == 0 ? held_ / std::max<std::size_t>(1, busy_.size()) : 0;
            // Those shed move to the back; each is looked at once.
            std::size_t left = busy_.size();
            for (Connection* c = busy_.front(); c != nullptr && left > 0 && overBudget(); --left) {
                Connection* next = QuietList<Connection>::after(c);
                if (held(c) >= share) {
                    base::metrics::count(base::metrics::Counter::kShedForMemory);
                    shed(c);
                }
                c = next;
            }
        }
        shedding_ = false;
    }

    // Calls visit(c) for every connection, idle ones first; visit(c) may
    // take c out or move it, and sees each connection at most once.
    template <class Visit>
    void forEach(Visit&& visit) {
        for (QuietList<Connection>* list : {&idle_, &busy_}) {
            std::size_t left = list->size();
            for (Connection* c = list->front(); c != nullptr && left > 0; --left) {
                Connection* next = QuietList<Connection>::after(c);
                visit(c);
                c = next;
            }
        }
    }

    // Bytes held apart from any listed connection (an answer dropped with
    // its connection whose send has not ended yet): a change, either way.
    void holdUnlisted(long long change) {
        if (change < 0)
            release(std::size_t(-change));
        else
            held_ += std::size_t(change);
        publish();
    }

    // Whether freed memory should go back to the system now: some time after
    // many bytes have been given up since the last time it said yes, whatever
    // is still held, so that connections holding theirs never keep what
    // others gave up. Counting what was given up, not a peak, also catches
    // the connections that finish one at a time after the last yes. Call
    // once a turn.
    bool trimDue(Clock::time_point now) {
        if (trimAt_ == Clock::time_point::max() && released_ >= kReleasedBytes) trimAt_ = now + kTrimDelay;
        if (trimAt_ == Clock::time_point::max() || now < trimAt_) return false;
        trimAt_ = Clock::time_point::max();
        released_ = 0;
        return true;
    }
    // When trimDue will next say yes; Clock::time_point::max() for never.
    Clock::time_point trimAt() const { return trimAt_; }

    // What this loop holds.
    std::size_t heldBytes() const { return held_; }
    // Whether this loop should shed: the whole process holds more than its
    // budget, counting what this loop has not brought to it yet, and this
    // loop holds more than its floor (ClientMemory::floorPerLoopBytes).
    // Cheap: most often one load of a line that changes only with the
    // file's needs.
    bool overBudget() const {
        return held_ > memory_->floorPerLoopBytes() &&
               static_cast<long long>(memory_->heldBytes()) + static_cast<long long>(held_) -
                       static_cast<long long>(published_) >
                   static_cast<long long>(memory_->limitBytes());
    }
private:
    void release(std::size_t bytes) {
        held_ -= bytes;
        released_ += bytes;
    }
    void publish() {
        const long long change = static_cast<long long>(held_) - static_cast<long long>(published_);
        if (change < static_cast<long long>(ClientMemory::kPublishBytes) &&
            -change < static_cast<long long>(ClientMemory::kPublishBytes))
            return;
        memory_->add(change);
        published_ = held_;
    }

    static constexpr std::size_t kUnitBytes = 64;
    static constexpr std::size_t kReleasedBytes = 2 << 20;
    static constexpr auto kTick = std::chrono::milliseconds(1000) / 16;
    static constexpr auto kTrimDelay = std::chrono::milliseconds(200);
    static constexpr unsigned kStampMask = (1u << 14) - 1;

    // Bytes as a 4-bit mantissa and a 4-bit exponent of 64-byte units,
    // rounded up so that anything held counts; at most about 31 MB.
    static unsigned codeFor(std::size_t bytes) {
        std::size_t units = (bytes + kUnitBytes - 1) / kUnitBytes;
        unsigned exponent = 0;
        while (units > 15 && exponent < 15) {
            units = (units + 1) / 2;
            ++exponent;
        }
        return exponent << 4 | unsigned(std::min<std::size_t>(units, 15));
    }
    static std::size_t bytesOf(unsigned code) { return (std::size_t(code & 15) << (code >> 4)) * kUnitBytes; }
    QuietList<Connection>& list(unsigned where) { return where == kIdle ? idle_ : busy_; }

    QuietList<Connection> idle_;
    QuietList<Connection> busy_;
    std::unique_ptr<ClientMemory> own_;
    ClientMemory* memory_;
    std::size_t held_ = 0;
    std::size_t published_ = 0;  // of held_, counted in *memory_
    std::size_t released_ = 0;  // since trimDue last said yes
    Clock::time_point epoch_;
    unsigned stamp_ = 0;
    Clock::time_point trimAt_ = Clock::time_point::max();
    bool shedding_ = false;
};

}  // namespace event
