// Connections in the order they last made progress, the quietest first.
// Linked through two pointers that each connection carries (quietPrev,
// quietNext), so that keeping the order costs no allocation and no system
// call: a connection that makes progress moves to the back.
#pragma once

#include <cstddef>

namespace event {

template <class Connection>
class QuietList {
public:
    bool empty() const { return front_ == nullptr; }
    std::size_t size() const { return size_; }
    // The quietest; nullptr when empty.
    Connection* front() const { return front_; }
    Connection* back() const { return back_; }
    static Connection* after(const Connection* c) { return c->quietNext; }

    // c must be in no list.
    void pushBack(Connection* c) {
        c->quietPrev = back_;
        c->quietNext = nullptr;
        (back_ != nullptr ? back_->quietNext : front_) = c;
        back_ = c;
        ++size_;
    }
    // c must be in this list.
    void remove(Connection* c) {
        (c->quietPrev != nullptr ? c->quietPrev->quietNext : front_) = c->quietNext;
        (c->quietNext != nullptr ? c->quietNext->quietPrev : back_) = c->quietPrev;
        c->quietPrev = c->quietNext = nullptr;
        --size_;
    }

private:
    Connection* front_ = nullptr;
    Connection* back_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace event
