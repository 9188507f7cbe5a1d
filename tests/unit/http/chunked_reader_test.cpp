/*
 * Runs chunked bodies through a ChunkedReader the way a connection would, and checks the verdict,
 * the data delivered and how many bytes were taken. The tables and limits go through decode, which
 * owns the buffer and repeats step, drop the consumed bytes, refill, until the reader says Done or
 * Error. Several of the later tests call step by hand instead, to pin down offsets and what
 * carries over between calls. A reader is reset before its first step, with the map for trailer
 * fields or null, and a step's offsets count from the start of the bytes passed to that step.
 */
#include "server/http/chunked_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Kind = ChunkedReader::Kind;
// The boundary cases below build their lengths from this value, so they stay exactly at the limit
// and one byte past it if it changes.
constexpr std::size_t kWindow = 4096;

struct Decoded {
  Kind end;              // Done or Error
  std::string data;      // every body byte delivered
  std::size_t consumed;  // bytes taken from the stream in all
  HeaderMap trailer;
};

// Plays the connection: a buffer of `window` bytes, refilled `readSize` bytes
// at a time from `stream` (then end of stream), compacted on NeedMore.
Decoded decode(std::string_view stream, std::size_t readSize, std::size_t window = kWindow) {
  // NeedMore stands for no verdict: if the loop gives up, the result equals neither Done nor Error
  // and the caller's check fails too.
  Decoded out{Kind::NeedMore, {}, 0, {}};
  ChunkedReader reader;
  reader.reset(&out.trailer);
  std::string buffer;
  std::size_t next = 0;
  bool eof = false;
  // Bounds the loop, so a reader that keeps returning Data without getting anywhere fails the test
  // instead of hanging it.
  for (int guard = 0; guard < 1000000; ++guard) {
    ChunkedReader::Step step = reader.step(buffer, eof, window);
    EXPECT_LE(step.consumed, buffer.size());
    if (step.kind == Kind::Data) {
      EXPECT_GT(step.dataLength, 0u);
      // The data must lie inside the consumed bytes, or the erase below would leave some of it in
      // the buffer to be read again as framing.
      EXPECT_LE(step.dataOffset + step.dataLength, step.consumed);
      // Copied before the erase, since the offset is only good for the buffer as the step saw it.
      out.data.append(buffer, step.dataOffset, step.dataLength);
    }
    buffer.erase(0, step.consumed);
    out.consumed += step.consumed;
    if (step.kind == Kind::Done || step.kind == Kind::Error) {
      out.end = step.kind;
      return out;
    }
    if (step.kind == Kind::NeedMore) {
      EXPECT_FALSE(eof) << "NeedMore after end of stream";
      if (eof) return out;
      // Cannot wrap below zero: each refill is capped by this room, so the buffer never outgrows
      // the window.
      std::size_t room = window - buffer.size();
      EXPECT_GT(room, 0u) << "NeedMore with a full window";
      std::size_t take = std::min({room, readSize, stream.size() - next});
      // With room left, nothing to take means the stream is used up. The reader thus learns of the
      // end one step after the last bytes, as with a socket read that returns 0.
      if (take == 0) eof = true;
      buffer.append(stream.substr(next, take));
      next += take;
    }
  }
  ADD_FAILURE() << "no verdict";
  return out;
}

// One row of a table. For an Error row the data stays empty and is not compared, as a reader may
// deliver some bytes before it meets the fault.
struct ChunkCase {
  const char* what;
  std::string body;
  Kind end;
  std::string data = {};
};

// Each case is decoded with all bytes at hand and one byte at a time; a body
// that ends is consumed exactly, leaving a pipelined request alone.
void runTable(const std::vector<ChunkCase>& cases) {
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a body that ends gets a request behind it. After a truncated body the extra bytes would
    // be read as its continuation, and the case would no longer test the end of stream.
    const std::string stream = c.body + (c.end == Kind::Done ? "GET / HTTP/1.1\r\n\r\n" : "");
    // Reads of 7 bytes split size lines, data and CR LF at shifting places that neither full reads
    // nor single bytes produce.
    for (std::size_t readSize : {kWindow, std::size_t{1}, std::size_t{7}}) {
      Decoded d = decode(stream, readSize);
      EXPECT_EQ(d.end, c.end) << "read size " << readSize;
      if (c.end != Kind::Done) continue;
      EXPECT_EQ(d.data, c.data) << "read size " << readSize;
      EXPECT_EQ(d.consumed, c.body.size()) << "read size " << readSize;
    }
  }
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The digit limit counts leading zeros: 17 digits fail though their value is 3. Blanks may end a
// size line or stand within an extension, but not come between the size and its semicolon. The
// binary row passes its length, 13, because the text holds a NUL.
TEST(ChunkedReaderTable, SizeLinesAndData) {
  runTable({
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Kind::Done, "hello"},
      {"several chunks", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", Kind::Done, "abcdef"},
      {"no data at all", "0\r\n\r\n", Kind::Done, ""},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", Kind::Done, "0123456789"},
      {"lower-case hex", "a\r\n0123456789\r\n0\r\n\r\n", Kind::Done, "0123456789"},
      {"16 digits", "0000000000000003\r\nabc\r\n0000000000000000\r\n\r\n", Kind::Done, "abc"},
      {"17 digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"extension", "3;name=value\r\nabc\r\n0;last\r\n\r\n", Kind::Done, "abc"},
      {"extension with quotes and spaces", "3;a=\"b c\" ;d\r\nabc\r\n0\r\n\r\n", Kind::Done, "abc"},
      {"trailing spaces and tabs", "3 \t \r\nabc\r\n0\t\r\n\r\n", Kind::Done, "abc"},
      {"space before the extension", "3 ;x\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"leading space", " 3\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"empty size", "\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"extension only", ";x\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"not hex", "g\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"sign", "+3\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"hex prefix", "0x3\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", Kind::Error},
      {"bare LF after the last size", "3\r\nabc\r\n0\n\r\n", Kind::Error},
      {"CR inside the size line", "3\r;x\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"CR inside the extension", "3;x\ry\r\nabc\r\n0\r\n\r\n", Kind::Error},
      {"data too long", "3\r\nabcd\r\n0\r\n\r\n", Kind::Error},
      {"data followed by a bare LF", "3\r\nabc\n0\r\n\r\n", Kind::Error},
      {"data followed by LF CR", "3\r\nabc\n\r0\r\n\r\n", Kind::Error},
      {"data followed by CR only", "3\r\nabc\r0\r\n\r\n", Kind::Error},
      {"data with CR LF inside", "5\r\na\r\nbc\r\n0\r\n\r\n", Kind::Done, "a\r\nbc"},
      {"binary data", std::string("3\r\n\0\xFF\n\r\n0\r\n\r\n", 13), Kind::Done,
       std::string("\0\xFF\n", 3)},
  });
}

// The trailer is measured without the last size line: "A: ", 4089 bytes of value and two CR LF
// make 3 + 4089 + 4 = 4096, which just fits. The 501 fields take only 2006 bytes with the closing
// line, so their number fails them, not the window.
TEST(ChunkedReaderTable, Trailers) {
  runTable({
      {"trailer fields", "3\r\nabc\r\n0\r\nx-a: 1\r\nX-B:  2 \r\n\r\n", Kind::Done, "abc"},
      {"folded trailer field", "0\r\nA: 1\r\n 2\r\n\r\n", Kind::Done, ""},
      {"bare LF lines in the trailer", "0\r\nA: 1\n\n", Kind::Done, ""},
      {"trailer line without colon", "0\r\nnope\r\n\r\n", Kind::Error},
      {"trailer starting with a space", "0\r\n A: 1\r\n\r\n", Kind::Error},
      {"control byte in a trailer value", "0\r\nA: \x01\r\n\r\n", Kind::Error},
      {"500 trailer fields", "0\r\n" + repeat("a:\r\n", 500) + "\r\n", Kind::Done, ""},
      {"501 trailer fields", "0\r\n" + repeat("a:\r\n", 501) + "\r\n", Kind::Error},
      {"trailer filling the window",
       "0\r\nA: " + std::string(kWindow - 7, 'x') + "\r\n\r\n", Kind::Done, ""},
      {"trailer one byte beyond the window",
       "0\r\nA: " + std::string(kWindow - 6, 'x') + "\r\n\r\n", Kind::Error},
  });
}

// No cut counts as a normal end, not even an empty stream or one that lacks just the last LF.
TEST(ChunkedReaderTable, EndOfStream) {
  runTable({
      {"nothing", "", Kind::Error},
      {"inside a size line", "3", Kind::Error},
      {"after a size line", "3\r\n", Kind::Error},
      {"inside data", "3\r\nab", Kind::Error},
      {"before the CR LF after data", "3\r\nabc", Kind::Error},
      {"between CR and LF", "3\r\nabc\r", Kind::Error},
      {"before the last chunk", "3\r\nabc\r\n", Kind::Error},
      {"after the last size line", "3\r\nabc\r\n0\r\n", Kind::Error},
      {"after one byte of the end", "0\r\n\r", Kind::Error},
      {"inside the trailer", "0\r\nA: 1\r\n", Kind::Error},
  });
}

TEST(ChunkedReaderLimits, SizeLineMustFitTheWindow) {
  // The line with its CR LF may take the whole window, and no more.
  const std::string fits = "1;" + std::string(kWindow - 4, 'e') + "\r\nx\r\n0\r\n\r\n";
  // One byte more than the line above: 2 + 4093 + 2 = 4097 against a window of 4096.
  const std::string over = "1;" + std::string(kWindow - 3, 'e') + "\r\nx\r\n0\r\n\r\n";
  for (std::size_t readSize : {kWindow, std::size_t{1}, std::size_t{100}}) {
    EXPECT_EQ(decode(fits, readSize).end, Kind::Done) << readSize;
    EXPECT_EQ(decode(over, readSize).end, Kind::Error) << readSize;
  }
}

TEST(ChunkedReaderLimits, OverheadLimit) {
  // Each chunk adds its 502-byte size line and 2, less 16 and twice its one
  // data byte: 486. The count may reach 16,384 but not pass it.
  const std::string chunk = "1;" + std::string(500, 'e') + "\r\nx\r\n";
  // At 486 a chunk, 33 chunks come to 16,038 and 34 to 16,524, on either side of the limit.
  const std::string allowed = repeat(chunk, 33) + "0\r\n\r\n";
  const std::string tooMuch = repeat(chunk, 34) + "0\r\n\r\n";
  EXPECT_EQ(decode(allowed, kWindow).end, Kind::Done);
  EXPECT_EQ(decode(allowed, kWindow).data, std::string(33, 'x'));
  EXPECT_EQ(decode(tooMuch, kWindow).end, Kind::Error);
  // Small reads must not change the count, though the reader then sees each size line many times
  // before it is whole.
  EXPECT_EQ(decode(tooMuch, 3).end, Kind::Error);

  // Data pays the framing off, so long extensions are fine between big chunks.
  const std::string paid = "1000;" + std::string(500, 'e') + "\r\n" + std::string(4096, 'd') + "\r\n";
  // The size is hexadecimal: 1000 announces the 4096 bytes of data that follow.
  EXPECT_EQ(decode(repeat(paid, 100) + "0\r\n\r\n", kWindow).end, Kind::Done);

  // Many tiny chunks never pile up: each pays 18 against 5 of framing.
  EXPECT_EQ(decode(repeat("1\r\nx\r\n", 5000) + "0\r\n\r\n", kWindow).end, Kind::Done);
}

// These sizes sit where 64-bit arithmetic breaks: adding 2 for the CR LF to the first wraps to 1,
// doubling the second wraps to 0, and both are negative when taken as signed. All 10,000 bytes
// must still come out as data before the error.
TEST(ChunkedReaderLimits, LargestSizesDoNotOverflow) {
  for (const char* size : {"ffffffffffffffff", "8000000000000000", "7fffffffffffffff"}) {
    Decoded d = decode(std::string(size) + "\r\n" + std::string(10000, 'z'), 1000);
    EXPECT_EQ(d.end, Kind::Error) << size;  // the stream ends inside the chunk
    EXPECT_EQ(d.data.size(), 10000u) << size;
  }
}

TEST(ChunkedReaderSteps, DataIsDeliveredInPlace) {
  const std::string body = "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n";
  ChunkedReader reader;
  reader.reset(nullptr);
  ChunkedReader::Step first = reader.step(body, false, kWindow);
  ASSERT_EQ(first.kind, Kind::Data);
  EXPECT_EQ(first.dataOffset, 3u);
  EXPECT_EQ(first.dataLength, 4u);
  // The size line's 3 bytes and the 4 of data; the CR LF after the data is left for the next step
  // to check.
  EXPECT_EQ(first.consumed, 7u);
  std::string_view rest = std::string_view(body).substr(first.consumed);
  ChunkedReader::Step second = reader.step(rest, false, kWindow);
  ASSERT_EQ(second.kind, Kind::Data);
  EXPECT_EQ(rest.substr(second.dataOffset, second.dataLength), "ef");
  rest.remove_prefix(second.consumed);
  ChunkedReader::Step last = reader.step(rest, false, kWindow);
  EXPECT_EQ(last.kind, Kind::Done);
  EXPECT_EQ(last.consumed, rest.size());
}

TEST(ChunkedReaderSteps, ChunkLargerThanTheOfferedBytesComesInPieces) {
  ChunkedReader reader;
  reader.reset(nullptr);
  ChunkedReader::Step head = reader.step("a\r\n0123", false, kWindow);
  ASSERT_EQ(head.kind, Kind::Data);
  EXPECT_EQ(head.dataLength, 4u);
  // Only the new bytes are offered. The reader itself remembers that 6 of the chunk's 10 are due,
  // so the data starts at offset 0 with no size line before it.
  ChunkedReader::Step more = reader.step("456789\r\n0\r\n\r\n", false, kWindow);
  ASSERT_EQ(more.kind, Kind::Data);
  EXPECT_EQ(more.dataOffset, 0u);
  EXPECT_EQ(more.dataLength, 6u);
}

// Fields are found whatever the case of their names, blanks around a value are dropped, and a
// folded line joins the value after a single space.
TEST(ChunkedReaderSteps, TrailerFieldsAreKept) {
  Decoded d = decode("0\r\nx-checksum: abc \r\nX-Other: 1\r\n 2\r\n\r\n", kWindow);
  ASSERT_EQ(d.end, Kind::Done);
  ASSERT_NE(d.trailer.first("X-Checksum"), nullptr);
  EXPECT_EQ(*d.trailer.first("X-Checksum"), "abc");
  EXPECT_EQ(*d.trailer.first("X-Other"), "1 2");
}

TEST(ChunkedReaderSteps, ErrorsAndTheEndStay) {
  ChunkedReader reader;
  reader.reset(nullptr);
  EXPECT_EQ(reader.step("zz\r\n", false, kWindow).kind, Kind::Error);
  // A well-formed body does not revive a reader that has failed; it takes the reset below.
  EXPECT_EQ(reader.step("0\r\n\r\n", false, kWindow).kind, Kind::Error);

  reader.reset(nullptr);
  EXPECT_EQ(reader.step("0\r\n\r\n", false, kWindow).kind, Kind::Done);
  ChunkedReader::Step after = reader.step("5\r\nhello", false, kWindow);
  EXPECT_EQ(after.kind, Kind::Done);
  // Nothing is taken after the end, so bytes that follow the body remain for whoever reads the
  // next request.
  EXPECT_EQ(after.consumed, 0u);
}

}  // namespace
}  // namespace vantrel
