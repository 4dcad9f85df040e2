// What a connection does once its output is written, and what room and
// memory shedding do to it, from what its client sent: the rules both
// loops follow.
#include "event/lifecycle.hpp"

#include <gtest/gtest.h>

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

TEST(Lifecycle, RoomAndMemoryNeverCutAnAnswerShort) {
    Conn begun;
    std::string out;
    // The head stops inside its third line, so no answer has been started and refusing the request
    // cuts nothing short.
    begun.input.serve("GET / HTTP/1.1\r\nHost: h\r\nX: ", out);
    EXPECT_TRUE(event::closableForRoom(&begun));
    EXPECT_EQ(event::shedForMemory(&begun), MemoryShed::kRefuse);

    Conn writing;
    writing.out = std::make_unique<event::Output>();
    EXPECT_FALSE(event::closableForRoom(&writing));
    EXPECT_EQ(event::shedForMemory(&writing), MemoryShed::kDropOutput);
}

}  // namespace
