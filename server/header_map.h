#pragma once
// An ordered multimap of header fields. Names are stored as given (callers
// canonicalise them first); values of one name keep their arrival order.
// Cleared maps keep their strings' capacity, so a warm connection refills one
// without allocating.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct HeaderField {
  std::string name;
  std::string value;
};

class HeaderMap {
 public:
  void clear() { size_ = 0; }
  // Clears the map; strings that grew beyond `keep` bytes give their memory
  // back instead of keeping their capacity.
  void clearReleasing(std::size_t keep);
  // Bytes of all live names and values.
  std::size_t textBytes() const {
    std::size_t bytes = 0;
    for (const HeaderField& field : *this) bytes += field.name.size() + field.value.size();
    return bytes;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with the one value given.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of `name`, or nullptr when there is none.
  // Replies of this service mostly carry no handler entry: an empty map
  // answers at once.
  const std::string* first(std::string_view name) const { return size_ == 0 ? nullptr : find(name); }
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return first(name) != nullptr; }

  const HeaderField* begin() const { return fields_.data(); }
  const HeaderField* end() const { return fields_.data() + size_; }
  // Mutable access to the last field added, for folding continuation lines.
  HeaderField& back() { return fields_[size_ - 1]; }

 private:
  const std::string* find(std::string_view name) const;

  std::vector<HeaderField> fields_;
  std::size_t size_ = 0;
};

// Puts a header name made of token characters in canonical form: the first
// letter and every letter after '-' upper case, the other letters lower case.
void canonicaliseInPlace(std::string& name);

}  // namespace vantrel
