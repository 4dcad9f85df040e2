// The early verdict on a head against the parser's on the whole head, for
// every one-byte change of heads that between them hold each kind of byte
// and line the check tells apart: a refusal as early as it comes must never
// refuse what the parser takes, nor answer another status.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "head_verdicts.hpp"

namespace {

const std::string kHeads[] = {
    "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /music/explore?from=home&x=%20 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\r\n"
    "Accept: text/html,*/*;q=0.8\r\n\r\n",
    "POST /a HTTP/1.0\r\nContent-Length: 5\r\ncontent-length:\t005 \r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: [::1]:80\r\nX_Rare.Token~!#$%&'*+^`|: v\r\n\r\n",
    "PUT http://h/p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\nX:\r\nY: a\tb  \r\n\r\n",
    "GET /\xc3\xa9 HTTP/1.1\r\nHost: h\r\nX-A-Longer-Field-Name: \x80\xff obs-text among plain bytes\r\n\r\n",
    "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
    "GET / HTTP/12.0\r\nHost: h\r\n\r\n",
    "PRI * HTTP/9\r\n\r\n",
};

// One byte of each class: controls, line ends, separators, token marks,
// digits, letters, DEL, obs-text.
constexpr char kByteList[] = "\0\x01\t\n\r \"(),/:;=@[\\]{}!#-._|~01259AHPTahz\x7f\x80\xff";
const std::string kBytes(kByteList, sizeof kByteList - 1);

TEST(HeadCheck, AgreesWithTheParser) {
    for (const std::string& head : kHeads) {
        EXPECT_EQ(head_verdicts::disagreement(head), "") << head;
        for (std::size_t at = 0; at <= head.size(); ++at) {
            std::vector<std::string> changed;
            if (at < head.size()) changed.push_back(head.substr(0, at) + head.substr(at + 1));
            for (const char byte : kBytes) {
                changed.push_back(head.substr(0, at) + byte + head.substr(at));
                if (at < head.size()) changed.push_back(head.substr(0, at) + byte + head.substr(at + 1));
            }
            for (const std::string& input : changed)
                EXPECT_EQ(head_verdicts::disagreement(input), "") << testing::PrintToString(input);
        }
    }
}

}  // namespace
