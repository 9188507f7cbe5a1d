/*
 * Live fields fill the first size_ slots of fields_, and the slots behind them are spares whose
 * strings add() refills. Removing or clearing therefore lowers size_ and never shrinks the vector.
 */
#include "server/header_map.h"

#include <algorithm>

namespace vantrel {

void HeaderMap::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  HeaderField& field = fields_[size_++];
  field.name.assign(name);
  field.value.assign(value);
}

// The new field goes to the end, not to the place of the old one.
void HeaderMap::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HeaderMap::remove(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) continue;
    // Swapping keeps the removed strings as spares: removing A from A, B, A, C leaves B, C live in
    // order, with size_ 2.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

const std::string* HeaderMap::find(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i)
    if (fields_[i].name == name) return &fields_[i].value;
  return nullptr;
}

void HeaderMap::clearReleasing(std::size_t keep) {
  size_ = 0;
  // Spare slots are visited too, since they may still hold large buffers.
  for (HeaderField& field : fields_) {
    if (field.name.capacity() > keep) std::string().swap(field.name);
    if (field.value.capacity() > keep) std::string().swap(field.value);
  }
}

std::size_t HeaderMap::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(begin(), end(), [&](const HeaderField& f) { return f.name == name; }));
}

void canonicaliseInPlace(std::string& name) {
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
}

}  // namespace vantrel
