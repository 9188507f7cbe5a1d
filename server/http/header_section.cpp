#include "server/http/header_section.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "server/http/byte_classes.h"

namespace vantrel {

namespace {

// Longer names are never among the fields that head reading keeps.
constexpr std::size_t kFactNameKeep = 32;

bool isToken(unsigned char c) { return (classesOf(c) & kToken) != 0; }

bool validBytes(const char* bytes, std::size_t size) {
  std::uint8_t all = kValue;
  for (std::size_t i = 0; i < size; ++i) all &= classesOf(static_cast<unsigned char>(bytes[i]));
  return all != 0;
}

// No byte of a field value is a control byte other than the tab.
bool validFieldValue(std::string_view value) {
  std::size_t size = value.size();
  if (size < 8) return validBytes(value.data(), size);
  // The last word may overlap the one before it.
  for (std::size_t at = 0;; at += 8) {
    if (at > size - 8) at = size - 8;
    if (!plainValueWord(value.data() + at) && !validBytes(value.data() + at, 8)) return false;
    if (at == size - 8) return true;
  }
}

}  // namespace

void HeaderSection::start(HeaderMap* map) {
  map_ = map;
  facts_ = nullptr;
  startSection();
}

void HeaderSection::start(FieldFacts* facts) {
  map_ = nullptr;
  facts_ = facts;
  startSection();
}

void HeaderSection::startSection() {
  fieldLines_ = 0;
  firstLine_ = true;
  pending_ = false;
  overLimit_ = false;
  keeping_ = false;
  nameWithSpace_ = false;
  part_ = Part::Start;
}

HeaderSection::Verdict HeaderSection::lineStart(unsigned char first) {
  part_ = Part::Start;
  bool continues = isSpaceOrTab(first);
  if (firstLine_) {
    firstLine_ = false;
    return continues ? Verdict::Bad : Verdict::More;
  }
  if (continues) return Verdict::More;
  return settlePending();
}

HeaderSection::Verdict HeaderSection::settlePending() {
  if (!pending_) return Verdict::More;
  pending_ = false;
  if (keeping_ && map_ != nullptr) finishStoredValue();
  keeping_ = false;
  return overLimit_ ? Verdict::TooMany : Verdict::More;
}

// The pieces of a folded value are joined by one space even when a piece is
// empty; the whole value is then stripped at both ends.
void HeaderSection::finishStoredValue() {
  std::string& value = map_->back().value;
  while (!value.empty() && isSpaceOrTab(static_cast<unsigned char>(value.back()))) value.pop_back();
}

void HeaderSection::piece(std::string_view bytes) {
  if (bytes.empty()) return;
  if (part_ == Part::Start) {
    lineBad_ = false;
    if (isSpaceOrTab(static_cast<unsigned char>(bytes.front()))) {
      part_ = Part::Continuation;
      lineBad_ = !pending_;
      pieceStarted_ = false;
      blanks_.clear();
      if (keeping_ && !lineBad_) {
        if (map_ != nullptr) {
          if (!map_->back().value.empty()) map_->back().value.push_back(' ');
        } else {
          facts_->fold();
        }
      }
    } else {
      part_ = Part::Name;
      lineHasSpace_ = false;
      nameLength_ = 0;
      name_.clear();
    }
  }
  if (part_ == Part::Name) {
    const void* colonAt = std::memchr(bytes.data(), ':', bytes.size());
    if (colonAt == nullptr) {
      nameBytes(bytes);
      return;
    }
    auto at = static_cast<std::size_t>(static_cast<const char*>(colonAt) - bytes.data());
    nameBytes(bytes.substr(0, at));
    colon();
    bytes.remove_prefix(at + 1);
  }
  valueBytes(bytes);
}

void HeaderSection::nameBytes(std::string_view bytes) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (isToken(c)) continue;
    if (c == ' ') lineHasSpace_ = true;
    else lineBad_ = true;
  }
  nameLength_ += bytes.size();
  if (map_ != nullptr) {
    name_.append(bytes);
  } else if (name_.size() < kFactNameKeep) {
    name_.append(bytes.substr(0, kFactNameKeep - name_.size()));
  }
}

// The name is complete: a name of token characters only is canonical, so
// names match case-insensitively; one with a space is kept as received, for
// the final header checks to refuse.
void HeaderSection::colon() {
  part_ = Part::Value;
  pieceStarted_ = false;
  blanks_.clear();
  if (nameLength_ == 0) lineBad_ = true;
  if (lineBad_) return;
  // Facts match names in any case; only a stored name is made canonical.
  if (!lineHasSpace_ && map_ != nullptr) canonicaliseInPlace(name_);
  keeping_ = fieldLines_ < kMaxFieldLines;
  if (!keeping_) return;
  if (map_ != nullptr) {
    map_->add(name_, {});
  } else {
    bool whole = nameLength_ == name_.size() && !lineHasSpace_;
    keeping_ = facts_->beginField(whole ? std::string_view(name_) : std::string_view());
  }
}

void HeaderSection::valueBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!validFieldValue(bytes)) lineBad_ = true;
  if (!keeping_ || lineBad_) return;
  if (facts_ != nullptr) {
    facts_->value(bytes);
    return;
  }
  // Each piece of a stored value is stripped at both ends: blanks are held
  // back until a byte after them shows that they are inside the piece.
  std::string& value = map_->back().value;
  for (char ch : bytes) {
    if (isSpaceOrTab(static_cast<unsigned char>(ch))) {
      if (pieceStarted_) blanks_.push_back(ch);
      continue;
    }
    value.append(blanks_);
    blanks_.clear();
    value.push_back(ch);
    pieceStarted_ = true;
  }
}

// Most field lines of a head are a token name, a colon and clean value bytes,
// and they arrive whole: those are settled in one pass here, every other line
// (a continuation, a bad byte, a space in the name, a stored trailer) takes
// the piece by piece way. Both ways reach the same verdict and the same facts.
HeaderSection::Verdict HeaderSection::lineEnd(std::string_view line) {
  std::size_t nameLength = runLength(line, kToken);
  bool plain = facts_ != nullptr && part_ == Part::Start && nameLength > 0 &&
               nameLength < line.size() && line[nameLength] == ':';
  std::string_view value = plain ? line.substr(nameLength + 1) : std::string_view();
  if (!plain || !validFieldValue(value)) {
    piece(line);
    return lineEnd();
  }
  lineBad_ = false;
  lineHasSpace_ = false;
  keeping_ = fieldLines_ < kMaxFieldLines && facts_->beginField(line.substr(0, nameLength));
  if (keeping_ && !value.empty()) facts_->value(value);
  return endFieldLine();
}

HeaderSection::Verdict HeaderSection::lineEnd() {
  Part part = part_;
  part_ = Part::Start;
  blanks_.clear();
  switch (part) {
    case Part::Start:
      if (facts_ != nullptr) facts_->finish();
      return Verdict::End;
    case Part::Name:
      return Verdict::Bad;
    case Part::Value:
      return endFieldLine();
    case Part::Continuation:
      return lineBad_ ? Verdict::Bad : Verdict::More;
  }
  return Verdict::Bad;
}

HeaderSection::Verdict HeaderSection::endFieldLine() {
  if (lineBad_) return Verdict::Bad;
  pending_ = true;
  if (fieldLines_ == kMaxFieldLines) {
    overLimit_ = true;
    return Verdict::More;
  }
  ++fieldLines_;
  if (lineHasSpace_) nameWithSpace_ = true;
  return Verdict::More;
}

HeaderSection::Verdict HeaderSection::endOfInput() { return settlePending(); }

}  // namespace vantrel
