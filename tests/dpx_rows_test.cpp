// 10-bit DPX rows filled three samples to a word, decoded from bytes laid out by hand: both
// byte orders, both places for a word's two padding bits, rows ending in a partly filled word
// and padding after each row. And rows of every depth the tool stores itself, encoded as the
// library's own DPX writer stores them, byte for byte.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/dpx_rows.h"
#include "tests/scratch_folder.h"

namespace spallow {
namespace {

// One hand-made file. Packing 1 leaves a word's two padding bits at the bottom and 2 leaves them
// at the top; rowPadding is in bytes.
struct Layout {
  std::string name;
  bool bigEndian;
  int packing;
  uint32_t width, channels, rowPadding;
};

// GoogleTest finds this by its name and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const Layout& c, std::ostream* os) {
  *os << c.name;
}

// The 10-bit sample expected at a place: row 1, sample 2 gives 977 + 662 + 5 = 1644, which is 620
// modulo 1024. As 331 is odd, 1024 samples in succession all differ, so a sample decoded from a
// neighbour's place shows.
uint16_t Value(uint32_t row, uint64_t sample) {
  return static_cast<uint16_t>((row * 977 + sample * 331 + 5) % 1024);
}

// A buffer that stores integers in one chosen byte order and grows as they are put.
class Bytes {
 public:
  explicit Bytes(bool bigEndian) : bigEndian_(bigEndian) {}
  // Writes the low `size` bytes of value at `at`: 0x0102 in two bytes is 02 01 in little endian
  // and 01 02 in big. Growth fills with zeros, and bytes already there outside the range stay.
  void Put(size_t at, uint64_t value, int size) {
    if (bytes.size() < at + size) bytes.resize(at + size);
    for (int i = 0; i < size; ++i) {
      bytes[at + (bigEndian_ ? size - 1 - i : i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  std::vector<uint8_t> bytes;

 private:
  bool bigEndian_;
};

constexpr uint32_t kDataOffset = 2048, kHeight = 3;

// Lays out a zeroed header of kDataOffset bytes, sets the fields these tests rely on, then appends
// kHeight rows of packed words, each followed by its padding.
std::vector<uint8_t> File(const Layout& c) {
  Bytes file(c.bigEndian);
  file.bytes.resize(kDataOffset);
  // Put swaps this like any other number, so a little-endian file begins with "XPDS"; that is how
  // a reader tells the byte order.
  file.Put(0, 0x53445058, 4);  // "SDPX" in the file's byte order
  file.Put(4, kDataOffset, 4);
  file.Put(770, 1, 2);
  file.Put(772, c.width, 4);
  file.Put(776, kHeight, 4);
  // The descriptor is a single byte, so it needs no byte order: 51 is RGBA, 50 RGB and 6 luma.
  file.bytes[800] = c.channels == 4 ? 51 : c.channels == 3 ? 50 : 6;
  file.bytes[803] = 10;
  file.Put(804, static_cast<uint64_t>(c.packing), 2);
  file.Put(806, 0, 2);
  file.Put(808, kDataOffset, 4);
  file.Put(812, c.rowPadding, 4);
  // Words are rounded up, as each row starts on a new one: 61 RGBA pixels are 244 samples, so 82
  // words, the last holding one sample.
  const uint64_t samples = uint64_t{c.width} * c.channels, words = (samples + 2) / 3;
  // The first sample of a word sits highest: the shifts are 22, 12 and 2 with packing 1, and 20,
  // 10 and 0 otherwise.
  const int low = c.packing == 1 ? 2 : 0;
  for (uint32_t row = 0; row < kHeight; ++row) {
    const size_t start = kDataOffset + row * (words * 4 + c.rowPadding);
    for (uint64_t w = 0; w < words; ++w) {
      uint32_t word = 0;
      for (uint64_t s = 3 * w; s < 3 * w + 3; ++s) {
        // What a writer leaves in a row's last word past its samples: anything.
        const uint32_t v = s < samples ? Value(row, s) : 0x3FF;
        word |= v << (low + 10 * (2 - s % 3));
      }
      file.Put(start + 4 * w, word, 4);
    }
    // Appending works only because rows are written in order and the last word has just ended the
    // buffer; the next row's start counts on these bytes.
    for (uint32_t p = 0; p < c.rowPadding; ++p) file.bytes.push_back(0xAB);
  }
  return file.bytes;
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The stream reads the vector's own storage, so the vector must outlive it and must not reallocate
// while it is read.
FilePtr Open(std::vector<uint8_t>& bytes) {
  return FilePtr(fmemopen(bytes.data(), bytes.size(), "rb"), &std::fclose);
}

class DpxRowsTest : public ::testing::TestWithParam<Layout> {};

TEST_P(DpxRowsTest, EverySampleIsWhatTheFileStores) {
  const Layout& c = GetParam();
  std::vector<uint8_t> bytes = File(c);
  const FilePtr file = Open(bytes);
  const auto layout = imageio::ReadDpxLayout(file.get());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bigEndian, c.bigEndian);
  EXPECT_EQ(layout->width, c.width);
  EXPECT_EQ(layout->height, kHeight);
  const int channels = static_cast<int>(c.channels);
  ASSERT_EQ(imageio::DpxRowsUndecoded(*layout, channels), "");
  // The reader's error is expected just where a row's last word holds a single sample: 61 RGBA
  // pixels (244 samples) leave one over, 62 (248) leave two.
  EXPECT_EQ(imageio::DpxReaderMisreads(*layout, channels), c.width * c.channels % 3 == 1);
  // The last two rows alone, as a band is read.
  const uint64_t samples = uint64_t{c.width} * c.channels;
  std::vector<uint16_t> out(2 * samples);
  ASSERT_TRUE(imageio::DecodeDpxRows(file.get(), *layout, channels, 1, 2, out.data()));
  for (uint32_t row = 1; row < kHeight; ++row) {
    for (uint64_t s = 0; s < samples; ++s) {
      const uint16_t v = Value(row, s);
      // Widening repeats the top bits at the bottom so that 1023 becomes 65535; 620 becomes 39680
      // + 38 = 39718.
      ASSERT_EQ(out[(row - 1) * samples + s], v << 6 | v >> 4) << "row " << row << " sample " << s;
    }
  }
  // A file that ends before its last row.
  bytes.resize(bytes.size() - c.rowPadding - 1);
  const FilePtr cut = Open(bytes);
  // The cut takes the padding and one byte more, so the last row's final word is incomplete
  // whatever the padding was.
  EXPECT_FALSE(imageio::DecodeDpxRows(cut.get(), *layout, channels, 0, kHeight, out.data()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, DpxRowsTest,
                         ::testing::Values(Layout{"rgba61_little_a", false, 1, 61, 4, 0},
                                           Layout{"rgba64_big_a", true, 1, 64, 4, 0},
                                           Layout{"rgba64_little_b", false, 2, 64, 4, 0},
                                           Layout{"rgba61_big_b_padded", true, 2, 61, 4, 6},
                                           Layout{"rgba62_little_a", false, 1, 62, 4, 0},
                                           Layout{"rgb5_big_a_padded", true, 1, 5, 3, 4},
                                           Layout{"luma7_little_a", false, 1, 7, 1, 0}),
                         [](const auto& test) { return test.param.name; });

TEST(DpxLayout, WhatIsNotDecodedSaysWhy) {
  Layout rgba{"", false, 1, 64, 4, 0};
  std::vector<uint8_t> bytes = File(rgba);
  const FilePtr file = Open(bytes);
  const imageio::DpxLayout decoded = *imageio::ReadDpxLayout(file.get());
  struct Case {
    std::string why;
    void (*change)(imageio::DpxLayout&);
  };
  const Case cases[] = {
      {"not filled three samples to a word", [](imageio::DpxLayout& l) { l.packing = 0; }},
      {"run-length encoded", [](imageio::DpxLayout& l) { l.encoding = 1; }},
      {"of 2 image elements", [](imageio::DpxLayout& l) { l.elements = 2; }},
      {"of descriptor 52", [](imageio::DpxLayout& l) { l.descriptor = 52; }},
      {"not 10 bits a sample", [](imageio::DpxLayout& l) { l.bits = 12; }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy of a layout that decodes, so the reason returned can come
    // only from that one change.
    imageio::DpxLayout layout = decoded;
    c.change(layout);
    EXPECT_EQ(imageio::DpxRowsUndecoded(layout, 4), c.why);
  }
  EXPECT_EQ(imageio::DpxRowsUndecoded(decoded, 3), "of 3 channels read for descriptor 51");
  // Not a DPX header at all.
  bytes[0] = 'P';
  // With its first byte changed, the magic number matches neither byte order.
  const FilePtr other = Open(bytes);
  EXPECT_FALSE(imageio::ReadDpxLayout(other.get()));
}

// The type is that of the samples in memory and bits the depth in the file: 10-bit rows are given
// as 16-bit samples.
struct Depth {
  std::string name;
  OIIO::TypeDesc type;
  int bits;
  std::string packing;  // dpx:Packing, empty for the writer's own
};

// Widths whose rows end in each part of a word, in 1, 3 and 4 channels, both byte orders: the
// rows the tool encodes are the data the library's writer leaves after its header.
TEST(DpxRowsEncoded, AsTheLibrarysWriterStoresThem) {
  const Depth depths[] = {
      {"8", OIIO::TypeDesc::UINT8, 8, ""},
      {"10 method A", OIIO::TypeDesc::UINT16, 10, "Filled, method A"},
      {"10 method B", OIIO::TypeDesc::UINT16, 10, "Filled, method B"},
      {"16", OIIO::TypeDesc::UINT16, 16, ""},
      {"float", OIIO::TypeDesc::FLOAT, 32, ""},
  };
  testing::ScratchFolder dir;
  const std::string path = dir.Str("rows.dpx");
  constexpr int kRows = 2;
  for (const Depth& depth : depths) {
    for (const int channels : {1, 3, 4}) {
      // The library packs one channel of 10 bits, and its big-endian floats are not the values:
      // the module leaves those files to it.
      if (depth.bits == 10 && channels == 1) continue;
      // In 4 channels, widths 1, 2 and 3 make 4, 8 and 12 samples, so the last 10-bit word holds
      // one, two or three.
      for (const int width : {1, 2, 3, 4, 61}) {
        for (const char* endian : {"little", "big"}) {
          if (depth.bits == 32 && endian == std::string("big")) continue;
          SCOPED_TRACE(::testing::Message() << depth.name << " bits, " << channels
                                            << " channels, width " << width << ", " << endian);
          OIIO::ImageSpec spec(width, kRows, channels, depth.type);
          spec.attribute("oiio:BitsPerSample", depth.bits);
          spec.attribute("oiio:Endian", endian);
          if (!depth.packing.empty()) spec.attribute("dpx:Packing", depth.packing);
          const size_t count = static_cast<size_t>(width * channels * kRows);
          std::vector<std::byte> samples(count * depth.type.size());
          for (size_t i = 0; i < count; ++i) {
            // Counting from 1 keeps the first sample from being zero; the multiplier spreads the
            // values over the whole range.
            const uint32_t h = static_cast<uint32_t>(i + 1) * 2654435761u;
            if (depth.type == OIIO::TypeDesc::FLOAT) {
              // Runs from -7 to about 93, so negative values and values above 1 must be stored
              // unclamped.
              const float v = static_cast<float>(h % 100003) / 1000.0f - 7.0f;
              std::memcpy(&samples[4 * i], &v, 4);
            } else {
              // Copies only as many bytes of h as the type has. For 10 bits the samples still use
              // all 16, so the encoder must also reduce them as the library does.
              std::memcpy(&samples[i * depth.type.size()], &h, depth.type.size());
            }
          }
          auto out = OIIO::ImageOutput::create(path);
          ASSERT_TRUE(out && out->open(path, spec) &&
                      out->write_image(depth.type, samples.data()) && out->close())
              << OIIO::geterror();
          std::vector<uint8_t> file;
          {
            // The inner scope closes this handle before the next round writes the same path again.
            const FilePtr read(std::fopen(path.c_str(), "rb"), &std::fclose);
            uint8_t block[4096];
            for (size_t got; (got = std::fread(block, 1, sizeof block, read.get())) > 0;) {
              file.insert(file.end(), block, block + got);
            }
          }
          const FilePtr head = Open(file);
          const auto layout = imageio::ReadDpxLayout(head.get());
          ASSERT_TRUE(layout);
          ASSERT_EQ(imageio::DpxRowsUnencoded(*layout, channels), "");
          EXPECT_EQ(layout->bigEndian, std::string(endian) == "big");
          const uint64_t rowBytes = imageio::DpxRowBytes(*layout, channels);
          // The rows must fill the file exactly to its end; this also keeps the comparison below
          // from running past it.
          ASSERT_EQ(file.size(), layout->dataOffset + kRows * rowBytes);
          std::vector<uint8_t> encoded(kRows * rowBytes);
          imageio::EncodeDpxRows(*layout, channels, samples.data(), kRows, encoded.data());
          EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(),
                                 file.begin() + static_cast<long>(layout->dataOffset)))
              << "the rows differ";
        }
      }
    }
  }
}

}  // namespace
}  // namespace spallow
