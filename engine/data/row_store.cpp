#include "engine/data/row_store.h"

#include <cmath>
#include <cstring>

namespace quorlin::engine {
namespace {

enum Tag : unsigned char { kNull, kNumber, kWhole, kText, kDate, kFalse, kTrue, kBytes };
constexpr std::size_t kBlockBytes = 1 << 20;

void putDouble(std::vector<unsigned char>& out, double d) {
  unsigned char b[8];
  std::memcpy(b, &d, 8);
  out.insert(out.end(), b, b + 8);
}

// A whole number that four bytes hold, -0 aside (it would read back as 0).
bool smallWhole(double d) {
  return d >= -2147483648.0 && d <= 2147483647.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d));
}

void putLength(std::vector<unsigned char>& out, std::size_t n) {
  // In 7-bit groups, lowest first.
  do {
    out.push_back(static_cast<unsigned char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n);
}

void encode(std::vector<unsigned char>& out, const Value& v, std::vector<std::shared_ptr<const std::string>>& blobs) {
  if (const auto* d = std::get_if<double>(&v)) {
    if (smallWhole(*d)) {
      out.push_back(kWhole);
      const auto w = static_cast<std::uint32_t>(static_cast<std::int32_t>(*d));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(w >> (8 * i)));
    } else {
      out.push_back(kNumber);
      putDouble(out, *d);
    }
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    out.push_back(kText);
    putLength(out, s->size());
    out.insert(out.end(), s->begin(), s->end());
  } else if (const auto* date = std::get_if<DateValue>(&v)) {
    out.push_back(kDate);
    putDouble(out, date->serial);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.push_back(*b ? kTrue : kFalse);
  } else if (const auto* bytes = std::get_if<pages::Bytes>(&v)) {
    // Shared, not copied: a picture decoded from them is known by its bytes.
    out.push_back(kBytes);
    putLength(out, blobs.size());
    blobs.push_back(bytes->data);
  } else {
    out.push_back(kNull);
  }
}

double getDouble(const unsigned char*& p) {
  double d;
  std::memcpy(&d, p, 8);
  p += 8;
  return d;
}

std::size_t textLength(const unsigned char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

// The cell at `p`, which then points past it; `keep` false only skips it.
Value decode(const unsigned char*& p, bool keep, const std::vector<std::shared_ptr<const std::string>>& blobs) {
  switch (*p++) {
    case kNumber: {
      const double d = getDouble(p);
      return keep ? Value{d} : Value{};
    }
    case kWhole: {
      std::uint32_t w = 0;
      for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(*p++) << (8 * i);
      return keep ? Value{static_cast<double>(static_cast<std::int32_t>(w))} : Value{};
    }
    case kText: {
      const std::size_t n = textLength(p);
      const char* s = reinterpret_cast<const char*>(p);
      p += n;
      return keep ? Value{std::string(s, n)} : Value{};
    }
    case kDate: {
      const double d = getDouble(p);
      return keep ? Value{DateValue{d}} : Value{};
    }
    case kFalse: return keep ? Value{false} : Value{};
    case kTrue: return keep ? Value{true} : Value{};
    case kBytes: {
      const std::size_t i = textLength(p);
      return keep ? Value{pages::Bytes{blobs[i]}} : Value{};
    }
    default: return Value{};
  }
}

// Moves `p` past the cell it points at, making no value.
void skip(const unsigned char*& p) {
  switch (*p++) {
    case kNumber:
    case kDate: p += 8; return;
    case kWhole: p += 4; return;
    case kText: {
      const std::size_t n = textLength(p);
      p += n;
      return;
    }
    case kBytes: textLength(p); return;
    default: return;
  }
}

}  // namespace

void RowStore::push_back(const std::vector<Value>& row) {
  scratch_.clear();
  for (const Value& v : row) encode(scratch_, v, blobs_);
  append(scratch_.data(), scratch_.size(), static_cast<std::uint32_t>(row.size()));
}

void RowStore::append(const unsigned char* bytes, std::size_t size, std::uint32_t cells) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
    Block b;
    b.size = std::max(kBlockBytes, size);
    b.bytes = std::make_unique<unsigned char[]>(b.size);
    blocks_.push_back(std::move(b));
  }
  Block& block = blocks_.back();
  if (size) std::memcpy(block.bytes.get() + block.used, bytes, size);
  starts_.push_back(
      {static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.used), cells});
  block.used += size;
}

void RowStore::reorder(const std::vector<std::size_t>& order) {
  RowStore out;
  out.starts_.reserve(order.size());
  for (const std::size_t r : order) {
    const unsigned char* begin = rowBytes(r);
    const unsigned char* end = begin;
    for (std::uint32_t c = 0; c < starts_[r].cells; ++c) skip(end);
    out.append(begin, static_cast<std::size_t>(end - begin), starts_[r].cells);
  }
  // BLOB cells hold the numbers of their bytes, which stay where they are.
  blocks_ = std::move(out.blocks_);
  starts_ = std::move(out.starts_);
}

const unsigned char* RowStore::rowBytes(std::size_t r) const {
  const Start& s = starts_[r];
  return blocks_[s.block].bytes.get() + s.offset;
}

std::vector<Value> RowStore::operator[](std::size_t r) const {
  std::vector<Value> out;
  out.reserve(starts_[r].cells);
  const unsigned char* p = rowBytes(r);
  for (std::uint32_t c = 0; c < starts_[r].cells; ++c) out.push_back(decode(p, true, blobs_));
  return out;
}

Value RowStore::cell(std::size_t r, std::size_t column) const {
  if (column >= starts_[r].cells) return Value{};
  const unsigned char* p = rowBytes(r);
  for (std::size_t c = 0; c < column; ++c) skip(p);
  return decode(p, true, blobs_);
}

}  // namespace quorlin::engine
