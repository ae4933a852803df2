// A container taken apart as the reader sees it, changed, and put back
// together, so a test can make the damage it needs of a container the
// module wrote: a map entry removed or marked not written, a chunk's stored
// bytes replaced, two chunks of the data area trading places. The result is
// consistent (the data area holds exactly the chunks its map places there,
// back to back), so only what the test changed differs.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "container/container.h"
#include "support/field_writer.h"

namespace zorb::test {

class ContainerEdit {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit ContainerEdit(const Bytes& bytes) {
    container::Container c;
    const container::Status s = container::Container::OpenBytes(bytes, &c);
    EXPECT_TRUE(s.ok()) << s.message;
    const container::Header& h = c.header();
    bigEndian_ = h.bigEndian;
    form_ = h.formType;
    mapCompressor_ = h.mapCompressorIndex;
    mapVersion_ = h.sourceVersionA;
    for (const container::SectionInfo& section : c.sections()) {
      const auto body = bytes.begin() + static_cast<long>(section.bodyOffset);
      if (section.tag == tav::MakeTag("Fver")) fver_.assign(body, body + section.length);
      if (section.tag == tav::MakeTag("Fcdr")) fcdr_.assign(body, body + section.length);
    }
    entries_ = c.entries();
    for (const container::MapEntry& e : entries_) {
      if (e.offset < 0) continue;
      const auto at = bytes.begin() + static_cast<long>(h.dataStart) + e.offset;
      stored_[e.index].assign(at, at + e.compressedSize);
      order_.push_back(e.index);
    }
    std::sort(order_.begin(), order_.end(), [this](int32_t a, int32_t b) {
      return Entry(a)->offset != Entry(b)->offset ? Entry(a)->offset < Entry(b)->offset : a < b;
    });
  }

  // Null when the map does not list `index`.
  container::MapEntry* Entry(int32_t index) {
    for (container::MapEntry& e : entries_) {
      if (e.index == index) return &e;
    }
    return nullptr;
  }
  const Bytes& Stored(int32_t index) { return stored_[index]; }
  // The chunks of the data area in file order.
  const std::vector<int32_t>& DataOrder() const { return order_; }

  ContainerEdit& Remove(int32_t index) {
    std::erase_if(entries_, [index](const container::MapEntry& e) { return e.index == index; });
    Unplace(index);
    return *this;
  }
  // As the writer lists a chunk it did not write.
  ContainerEdit& MarkNotWritten(int32_t index) {
    container::MapEntry* e = Entry(index);
    EXPECT_NE(e, nullptr) << "chunk " << index;
    if (e != nullptr) *e = {index, -1, 0, 0, 0, 0};
    Unplace(index);
    return *this;
  }
  // New stored bytes for a chunk of the data area, in its place.
  ContainerEdit& Replace(int32_t index, Bytes stored, uint32_t uncompressedSize) {
    container::MapEntry* e = Entry(index);
    EXPECT_NE(e, nullptr) << "chunk " << index;
    if (e != nullptr) e->uncompressedSize = uncompressedSize;
    stored_[index] = std::move(stored);
    return *this;
  }
  // Two chunks of the data area trade places.
  ContainerEdit& Swap(int32_t a, int32_t b) {
    const auto pa = std::find(order_.begin(), order_.end(), a);
    const auto pb = std::find(order_.begin(), order_.end(), b);
    EXPECT_TRUE(pa != order_.end() && pb != order_.end()) << "chunks " << a << " and " << b;
    if (pa != order_.end() && pb != order_.end()) std::iter_swap(pa, pb);
    return *this;
  }

  Bytes Assemble() {
    Bytes data;
    for (const int32_t index : order_) {
      container::MapEntry* e = Entry(index);
      e->offset = static_cast<int32_t>(data.size());
      e->compressedSize = static_cast<uint32_t>(stored_[index].size());
      data.insert(data.end(), stored_[index].begin(), stored_[index].end());
    }
    FieldWriter map(bigEndian_);
    const int32_t last = entries_.empty() ? -1 : entries_.back().index;
    map.Var(mapVersion_).Var(static_cast<uint32_t>(last)).Var(static_cast<uint32_t>(entries_.size()));
    for (const container::MapEntry& e : entries_) {
      map.Var(static_cast<uint32_t>(e.index)).Var(static_cast<uint32_t>(e.offset)).Var(e.compressedSize);
      map.Var(e.uncompressedSize).Var(static_cast<uint32_t>(e.compressorIndex)).Tag(e.tag);
    }
    uLongf length = compressBound(static_cast<uLong>(map.size()));
    Bytes packed(length);
    EXPECT_EQ(compress2(packed.data(), &length, map.bytes().data(), static_cast<uLong>(map.size()), 9), Z_OK);
    packed.resize(length);
    const Bytes abmp = FieldWriter(bigEndian_)
                           .Var(static_cast<uint32_t>(mapCompressor_))
                           .Var(static_cast<uint32_t>(map.size()))
                           .Raw(packed)
                           .bytes();
    FieldWriter sections(bigEndian_);
    sections.Tag("Fver").Var(static_cast<uint32_t>(fver_.size())).Raw(fver_);
    sections.Tag("Fcdr").Var(static_cast<uint32_t>(fcdr_.size())).Raw(fcdr_);
    sections.Tag("ABMP").Var(static_cast<uint32_t>(abmp.size())).Raw(abmp);
    sections.Tag("FGEI").U8(0x00);
    FieldWriter out(bigEndian_);
    out.Tag("RIFX").U32(static_cast<uint32_t>(4 + sections.size() + data.size())).Tag(form_);
    return out.Raw(sections.bytes()).Raw(data).bytes();
  }

 private:
  void Unplace(int32_t index) {
    std::erase(order_, index);
    stored_.erase(index);
  }

  bool bigEndian_ = true;
  tav::Tag form_ = 0;
  int32_t mapCompressor_ = 0;
  uint32_t mapVersion_ = 0;
  Bytes fver_, fcdr_;
  std::vector<container::MapEntry> entries_;  // ascending by index
  std::map<int32_t, Bytes> stored_;           // the data area's chunks, by index
  std::vector<int32_t> order_;                // the data area's chunks in file order
};

}  // namespace zorb::test
