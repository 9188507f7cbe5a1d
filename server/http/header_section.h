#pragma once
// The field lines of a header or trailer section, one line at a time. The
// caller finds the line ends; this class applies the field-line rules:
// continuation lines, stripping, canonical names, value bytes and the
// field-line limit. A field line only becomes final when the first byte of
// the line after it shows that it is not continued, so the caller reports
// each line's first byte as soon as it sees it.
#include <cstddef>
#include <string_view>

#include "server/http/header_map.h"

namespace vantrel {

class HeaderSection {
 public:
  static constexpr std::size_t kMaxFieldLines = 500;

  enum class Verdict {
    More,     // keep going
    End,      // the empty line: the section is complete
    Bad,      // a malformed line
    TooMany,  // a field line beyond the limit
  };

  // `map` may be null: the lines are then checked but not kept.
  void start(HeaderMap* map);

  // The first byte of the next line, before the rest of it may be there.
  Verdict lineStart(unsigned char first);

  // A whole line, without its LF (and without a CR directly before it).
  // lineStart() must have been called for it first.
  Verdict lineEnd(std::string_view line);

  // No further line will come: the last field line is final.
  Verdict endOfInput();

  // How many field lines arrived (folded lines count once).
  std::size_t fieldLines() const { return fieldLines_; }

 private:
  Verdict fieldLine(std::string_view line);
  Verdict continuation(std::string_view line);
  Verdict settlePending();

  HeaderMap* map_ = nullptr;
  std::size_t fieldLines_ = 0;
  bool firstLine_ = true;
  bool pending_ = false;    // the last field line may still be continued
  bool overLimit_ = false;  // ...and it is one line too many
};

// The ASCII space and tab stripped from both ends.
std::string_view trimSpaceTab(std::string_view text);

// Every byte a token character (tchar of RFC 9110); true for empty text.
bool allTokenChars(std::string_view text);

}  // namespace vantrel
