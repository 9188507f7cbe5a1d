#pragma once
// The field lines of a header or trailer section. The caller finds the line
// ends; this class applies the field-line rules: continuation lines,
// stripping, canonical names, value bytes and the field-line limit. A line
// may arrive in pieces, so one longer than the read buffer is checked as it
// streams past. A field line only becomes final when the first byte of the
// line after it shows that it is not continued, so the caller reports each
// line's first byte as soon as it sees it.
//
// What is kept goes either to a header map (trailer sections, which lie
// within the read buffer) or to the facts that head reading acts on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/field_facts.h"
#include "server/header_map.h"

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

  // Field lines are stored whole in `map`.
  void start(HeaderMap* map);
  // Only the facts are kept.
  void start(FieldFacts* facts);

  // The first byte of the next line, before the rest of it may be there.
  Verdict lineStart(unsigned char first);

  // Bytes of the current line, in order, without its LF (and without a CR
  // directly before that LF). lineStart() must have been called for it first.
  void piece(std::string_view bytes);
  // The line is complete.
  Verdict lineEnd();
  // A whole line at once, in place of lineStart()'s successors piece() and
  // lineEnd().
  Verdict lineEnd(std::string_view line);

  // No further line will come: the last field line is final.
  Verdict endOfInput();

  // How many field lines arrived (folded lines count once).
  std::size_t fieldLines() const { return fieldLines_; }
  // Some counted field name holds a space (it was kept as received).
  bool nameWithSpace() const { return nameWithSpace_; }

 private:
  enum class Part { Start, Name, Value, Continuation };

  void startSection();
  void nameBytes(std::string_view bytes);
  void colon();
  void valueBytes(std::string_view bytes);
  Verdict endFieldLine();
  Verdict settlePending();
  void finishStoredValue();

  HeaderMap* map_ = nullptr;
  FieldFacts* facts_ = nullptr;
  std::size_t fieldLines_ = 0;
  bool firstLine_ = true;
  bool pending_ = false;    // the last field line may still be continued
  bool overLimit_ = false;  // ...and it is one line too many
  bool keeping_ = false;    // ...and its value goes somewhere
  bool nameWithSpace_ = false;

  // The line in progress.
  Part part_ = Part::Start;
  bool lineBad_ = false;
  bool lineHasSpace_ = false;  // in the name
  std::size_t nameLength_ = 0;
  std::string name_;           // the whole name for a map; its start for facts
  std::string blanks_;         // blanks of a stored value that may be trailing
  bool pieceStarted_ = false;  // a stored continuation piece has a non-blank byte
};

}  // namespace vantrel
