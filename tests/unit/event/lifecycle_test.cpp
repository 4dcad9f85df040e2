// What a connection does once its output is written, and what room and
// memory shedding do to it, from what its client sent: the rules both
// loops follow.
#include "event/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "http/connection_input.hpp"

namespace {

using event::AfterOutput;
using event::MemoryShed;

// The least a connection needs here: the event functions under test are called with a pointer to
// this type, and serve() on its input brings it into the state they judge.
struct Conn {
    httpd::ConnectionInput input;
    // Null while no output waits. An Output with nothing in it is enough to turn both shedding
    // verdicts in the second test.
    std::unique_ptr<event::Output> out;
    bool peerClosed = false;
};

TEST(Lifecycle, WhatFollowsTheOutput) {
    struct Case {
        std::string_view name;
        std::string_view sent;
        bool peerClosed;
        bool servesKeptFirst;
        AfterOutput after;
    };
    // Closing a TCP socket with unread input can reset it and lose the answer on its way, hence
    // kLinger where more was sent behind a closing request. A refusal lingers even with nothing
    // behind it.
    const Case cases[] = {
        {"kept alive", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, AfterOutput::kGoOn},
        {"the next request begun behind it", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /", false, true, AfterOutput::kGoOn},
        {"the client asked to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, false,
         AfterOutput::kCloseNow},
        {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", false, false, AfterOutput::kCloseNow},
        {"asked to close, more sent behind it", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /",
         false, false, AfterOutput::kLinger},
        {"refused", "GET / HTTP/1.1\r\n\r\n", false, false, AfterOutput::kLinger},
        {"the peer's end behind a kept-alive answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, false,
         AfterOutput::kCloseNow},
    };
    for (const Case& c : cases) {
        Conn conn;
        std::string out;
        conn.input.serve(c.sent, out);
        conn.peerClosed = c.peerClosed;
        EXPECT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(event::servesKeptFirst(&conn), c.servesKeptFirst) << c.name;
        EXPECT_EQ(event::decideAfterOutput(&conn), c.after) << c.name;
    }
}

// Room is taken from an answer only once its client has left it waiting,
// and from input only once it has come slowly for a while, counting the
// requests it finished; memory sheds an unfinished request with a 431 and
// output with its connection.
TEST(Lifecycle, WhoMayBeClosedForRoomAndShedForMemory) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    const Clock::time_point now = Clock::now();
    std::string out;

    Conn begun;
    begun.input.serve("GET / HTTP/1.1\r\nHost: h\r\nX: ", out);
    EXPECT_FALSE(event::placeForRoom(&begun, false, 0s, now)) << "it has just spoken";
    EXPECT_EQ(event::placeForRoom(&begun, false, 600ms, now)->kind, 4u) << "quiet long enough";
    EXPECT_EQ(event::placeForRoom(&begun, false, 0s, now + 3s)->kind, 2u) << "one request for 3 s";
    EXPECT_EQ(event::shedForMemory(&begun), MemoryShed::kRefuse);

    // Four requests finished in the same 3 s, the next begun each time:
    // 0.6 s a request is slow; a hundred are not.
    Conn serial;
    serial.input.serve("GET / HTTP/1.1\r\n", out);
    for (int i = 0; i < 4; ++i) serial.input.serve("Host: h\r\n\r\nGET / HTTP/1.1\r\n", out);
    EXPECT_EQ(serial.input.answersWhileKept(), 4u);
    EXPECT_EQ(event::placeForRoom(&serial, false, 0s, now + 3s)->kind, 2u);
    for (int i = 0; i < 96; ++i) serial.input.serve("Host: h\r\n\r\nGET / HTTP/1.1\r\n", out);
    EXPECT_FALSE(event::placeForRoom(&serial, false, 0s, now + 3s));

    Conn writing;
    writing.out = std::make_unique<event::Output>();
    writing.out->since = now;
    EXPECT_FALSE(event::placeForRoom(&writing, false, 10s, now + 100ms)) << "its client is reading";
    EXPECT_EQ(event::placeForRoom(&writing, false, 0s, now + 1s)->kind, 1u) << "left waiting";
    EXPECT_EQ(event::shedForMemory(&writing), MemoryShed::kDropOutput);

    Conn idle;
    EXPECT_EQ(event::placeForRoom(&idle, true, 0s, now)->kind, 3u);
}

}  // namespace
