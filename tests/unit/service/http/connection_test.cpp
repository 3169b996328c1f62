// The framing of request heads and what a request holds.
#include "service/http/connection.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <string>

namespace cindra::service {
namespace {

struct FramingCase {
  // Also becomes the name of the test, so it must be unique and hold only letters and digits or
  // underscores.
  const char* name;
  // Must run to the blank line, or the parser never finishes the head.
  const char* head;
  const char* fault;  // nullptr: sound
};

// GoogleTest finds this by the argument's type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, RefusesWhatCannotBeFramed) {
  const auto& c = GetParam();
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  // A string knows its length, so the buffer ends with the head and leaves out the terminating
  // zero.
  std::string head = c.head;
  parser.put(asio::buffer(head), error);
  // framingFault looks only at parsed heads. A case the parser itself turned down would prove
  // nothing, so it stops here.
  ASSERT_TRUE(parser.is_header_done()) << error.message();
  auto fault = framingFault(parser.get());
  if (c.fault == nullptr) {
    EXPECT_FALSE(fault.has_value()) << *fault;
  } else {
    // Must stop the test when empty, since the next line reads the value.
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(*fault, c.fault);
  }
}

// Case, blanks around the coding and empty list elements do not matter, so ", chunked," is just
// chunked. A no-break space is no blank here and stays part of the name. In WithLength the coding
// "x" is unsupported too, so the expected text shows that the clash with Content-Length is
// reported first. HTTP/1.0 may leave out Host but may not send two.
INSTANTIATE_TEST_SUITE_P(
    Heads, Framing,
    testing::Values(
        FramingCase{"Plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        FramingCase{"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                    nullptr},
        FramingCase{"ChunkedAnyCase",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", nullptr},
        FramingCase{"EmptyListElements",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked,\r\n\r\n", nullptr},
        FramingCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", nullptr},
        FramingCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
        FramingCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"TwoHostsHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"Unknown", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
                    "unsupported transfer encoding: \"xchunked\""},
        FramingCase{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
                    "unsupported transfer encoding: \"identity\""},
        FramingCase{"ChunkedNotLast",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                    "unsupported transfer encoding: \"chunked, gzip\""},
        FramingCase{"AnotherCodingFirst",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    "unsupported transfer encoding: \"gzip, chunked\""},
        FramingCase{"NoBreakSpace",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\xc2\xa0\r\n\r\n",
                    "unsupported transfer encoding: \"chunked\xc2\xa0\""},
        FramingCase{
            "WithLength",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\nContent-Length: 0\r\n\r\n",
            "Transfer-Encoding together with Content-Length"},
        FramingCase{"InHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "Transfer-Encoding in an HTTP/1.0 request"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// What counts is the cost in memory, not the length on the wire, so many tiny fields must weigh
// more than their text.
TEST(RequestMemory, GrowsWithEveryField) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  std::string few = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  parser.put(asio::buffer(few), error);
  std::size_t small = requestMemory(parser.get());
  // A parser reads one message, so the second head needs its own.
  http::request_parser<http::string_body> crowded;
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  // An empty value makes the smallest field: one letter, a colon and the line end. A thousand of
  // them are only 4000 bytes.
  for (int i = 0; i < 1000; ++i) many += "a:\r\n";
  many += "\r\n";
  crowded.put(asio::buffer(many), error);
  // A field of four bytes on the wire costs far more once parsed.
  EXPECT_GE(requestMemory(crowded.get()), small + 1000 * (4 + 6 * sizeof(void*)));
}

}  // namespace
}  // namespace cindra::service
