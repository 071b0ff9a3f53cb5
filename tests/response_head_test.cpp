/*
 * Feeds a response head parser one header line at a time, line ends included, and checks which
 * line completes the final response's headers and which status the parser then holds. Interim 1xx
 * blocks and redirects that carry a target are not final, so the parser has to go on to the next
 * block. One loop runs all rows of the table, each on a fresh ResponseHead, so no state passes
 * between rows.
 */
#include "agent/server/response_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace netcheck {
namespace {

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  // Empty when no final block was completed; endsAt is then -1.
  std::optional<long> final;
  int endsAt;  // index of the line that ends the final header block, or -1
};

TEST(ResponseHead, FindsTheEndOfTheFinalResponsesHeaders) {
  for (const HeadCase& c : {
           HeadCase{"plain 200", {"HTTP/1.1 200 OK\r\n", "Content-Length: 9\r\n", "\r\n"}, 200, 2},
           HeadCase{"HTTP/2", {"HTTP/2 500 \r\n", "content-type: text/plain\r\n", "\r\n"}, 500, 2},
           HeadCase{"interim 100 first",
                    {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
                    200,
                    3},
           HeadCase{"103 early hints first",
                    {"HTTP/2 103\r\n", "link: </a.css>\r\n", "\r\n", "HTTP/2 404\r\n", "\r\n"},
                    404,
                    4},
           HeadCase{"followed redirect",
                    {"HTTP/1.1 302 Found\r\n", "Location: /api/ip?moved\r\n", "\r\n",
                     "HTTP/1.1 200 OK\r\n", "\r\n"},
                    200,
                    4},
           HeadCase{
               "lower-case location over HTTP/2",
               {"HTTP/2 301\r\n", "location: https://b/\r\n", "\r\n", "HTTP/2 201\r\n", "\r\n"},
               201,
               4},
           HeadCase{"redirect without a target is final",
                    {"HTTP/1.1 302 Found\r\n", "Location: \r\n", "\r\n"},
                    302,
                    2},
           HeadCase{"304 is final", {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, 304, 1},
           HeadCase{"bare LF line ends", {"HTTP/1.1 200 OK\n", "\n"}, 200, 1},
           HeadCase{
               "block not finished", {"HTTP/1.1 200 OK\r\n", "Server: x\r\n"}, std::nullopt, -1},
           HeadCase{"redirect whose next answer never came",
                    {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /x\r\n", "\r\n"},
                    std::nullopt,
                    -1},
           HeadCase{"trailers after the end are ignored",
                    {"HTTP/2 200\r\n", "\r\n", "grpc-status: 0\r\n", "\r\n"},
                    200,
                    1},
           HeadCase{"garbage status line", {"HTTP/1.1 2x0 OK\r\n", "\r\n"}, std::nullopt, -1},
       }) {
    ResponseHead head;
    int endedAt = -1;
    for (int i = 0; i < static_cast<int>(c.lines.size()); ++i) {
      // In the "followed redirect" row the blank line at index 2 must return false, and the one at
      // index 4, after 200 OK, true.
      if (head.onLine(c.lines[i])) {
        // Catches a second true for one response: in the trailers row, index 1 ends the head and
        // the blank line at index 3 must stay silent.
        EXPECT_EQ(endedAt, -1) << c.name;
        endedAt = i;
      }
    }
    EXPECT_EQ(head.finalStatus(), c.final) << c.name;
    EXPECT_EQ(endedAt, c.endsAt) << c.name;
  }
}

}  // namespace
}  // namespace netcheck
