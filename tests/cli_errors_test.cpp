// Every bad input the spallow program can meet, as one table: the message names the file or
// option, says what was wrong and what is accepted, the exit code tells a usage error (2) from a
// failure while working (1), and no file is created or changed but what the case allows.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_runner.h"
#include "tests/png_fixture.h"

namespace spallow {
namespace {

using testing::RunSpallow;
using testing::ScratchFolder;

// One row of the table, filled by position rather than by field name, so the order of the fields
// is part of the contract: a field inserted in the middle would shift the values of the rows below
// it. A row may stop after message and take the defaults; one that needs a later field has to
// spell out those before it, as the rows ending in {}, {}, RLIM_INFINITY, 0, kFewThreads do.
struct BadCase {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::vector<std::string> args;  // run in a folder holding the files of Fixtures()
  // The value 2 also turns on a further check: the message must then mention --help.
  int exitCode;
  // Each part is searched for on its own from the start of the text, so their order in the message
  // is not tested.
  std::vector<std::string> message;       // each must stand in standard error
  // Names relative to the run's folder. A listed file that is absent after the run fails the case
  // just as an unlisted one that appears does.
  std::vector<std::string> created = {};  // the only files the run may add
  std::string input = {};                 // standard input
  // In bytes. A small limit stands in for a full disk: the write that passes it fails with "File
  // too large", which the case then expects to find in the message.
  rlim_t fileSizeLimit = RLIM_INFINITY;
  // Compared in every case, so the default of 0 asserts that a failing run wrote nothing at all to
  // standard output.
  size_t outputBytes = 0;  // standard output (a pipe), when the case says
  // In bytes. A row that sets this is skipped in sanitizer builds, so a case that does not need
  // the limit should leave it at RLIM_INFINITY and keep running there.
  rlim_t addressSpaceLimit = RLIM_INFINITY;
};

// Room for the program and a few threads, not for dozens of 8 MB thread stacks.
constexpr rlim_t kFewThreads = rlim_t{256} << 20;
// Room for the image library's code, not for a 2 GB allocation.
constexpr rlim_t kRoomForTheLibrary = rlim_t{1} << 30;

// in.png 64 x 64; old.png an earlier output; seq_0001 and seq_0003 a sequence missing frame 2;
// An 8 x 8 binary PNM holding 100 of its 192 bytes of pixels.
const std::string kTruncatedPnm = "P6\n8 8\n255\n" + std::string(100, 'x');

// A PNG chunk: length, type, data, CRC. declared overrides the length field.
std::string Chunk(const std::string& type, const std::string& data, int64_t declared = -1) {
  // The default of -1 means the true size. The parameter is 64 bits wide and signed so that every
  // 32-bit length, 0 included, can still be declared while negative values stay free for that
  // meaning.
  const auto length = static_cast<uint32_t>(declared >= 0 ? declared : int64_t(data.size()));
  std::string chunk;
  // PNG stores integers with the most significant byte first. A length of 13 becomes 00 00 00 0D,
  // and the declared 0x7FFFFFFF becomes 7F FF FF FF.
  for (const int shift : {24, 16, 8, 0}) chunk += static_cast<char>((length >> shift) & 0xFF);
  // The CRC covers the type and the data but not the length field, so a chunk with a false
  // declared length still carries the right CRC for the bytes it really holds. Only the length is
  // wrong, which keeps the case to one fault.
  const std::string body = type + data;
  // zlib's crc32 starts from 0 and applies the initial and final inversion itself, so the result
  // can be stored as it is.
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  chunk += body;
  for (const int shift : {24, 16, 8, 0}) chunk += static_cast<char>((crc >> shift) & 0xFF);
  return chunk;
}

// The signature and a header chunk of width x height, 8-bit RGBA.
std::string PngHead(uint32_t width, uint32_t height, bool interlaced = false) {
  // Collects the 13 bytes of the header chunk's data: four for the width, four for the height,
  // then five single-byte fields.
  std::string header;
  // Width has to come before height. Neither is checked here, since callers pass sizes that the
  // few bytes after the header could never fill.
  for (const uint32_t v : {width, height}) {
    for (const int shift : {24, 16, 8, 0}) header += static_cast<char>((v >> shift) & 0xFF);
  }
  // In order: bit depth 8, colour type 6 (RGBA), compression method 0 and filter method 0, then
  // the interlace byte, where 1 is Adam7. The explicit length of 4 is needed because the literal
  // holds zero bytes, at which a plain C string would end.
  header += std::string("\x08\x06\x00\x00", 4) + (interlaced ? '\x01' : '\x00');
  // Goes through Chunk with the true length, so the header itself is well formed and a reader gets
  // as far as weighing the size it claims.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header);
}

// text.png, trunc.png and corrupt.png the bad images; huge_text.png 51 bytes whose text chunk
// says it holds 2^31 - 1 bytes; wide.png a header of 200000000 x 1 pixels; tall.png and
// tall_interlaced.png headers of 1000 x (2^31 - 1) and 20000 x 20000 with a few bytes of image
// data; strip.png 64 x 8, too few rows for JPEG 2000's levels of detail; long.png 8193 x 1 and
// longer.png 65536 x 1, too wide for some writers' headers.
void Fixtures(const ScratchFolder& dir) {
  const std::string text = Chunk("tEXt", "Comment\0hi", 0x7FFFFFFF);
  // Cutting the last four bytes removes the chunk's CRC. The file therefore ends straight after
  // the little data it has, while the length field still promises 2147483647 bytes; a reader that
  // allocates before it reads would run into the address-space limit of the cases using this file.
  testing::WriteBytes(dir / "huge_text.png", PngHead(1, 1) + text.substr(0, text.size() - 4));
  // One row of 200000000 pixels is twice the limit of 100000000 that the expected message quotes.
  // There is no image data at all, so the refusal has to come from the header.
  testing::WriteBytes(dir / "wide.png", PngHead(200000000, 1) + Chunk("IEND", ""));
  // Seven bytes of image data in a chunk whose length and CRC are right, so reading fails because
  // the data runs out and not because the chunk is malformed. Both files below share it.
  const std::string data = Chunk("IDAT", std::string("\x78\x01\x01\xa1\x0f\x5e\xf0", 7));
  // The whole image would be far beyond the pixel limit, but a row is only 1000 pixels. As the
  // limit weighs a streamed image by its row, this file passes it and must fail later, at the
  // missing data.
  testing::WriteBytes(dir / "tall.png", PngHead(1000, 0x7FFFFFFF) + data + Chunk("IEND", ""));
  // 20000 x 20000 is 400000000 pixels, four times the limit. Interlacing spreads each row over
  // several passes, so the image cannot be streamed row by row and is weighed whole; that is the
  // one difference in kind from tall.png.
  testing::WriteBytes(dir / "tall_interlaced.png",
                      PngHead(20000, 20000, true) + data + Chunk("IEND", ""));
  // Shared by in.png and both sequence frames. Its 64 x 64 = 4096 pixels set the numbers in the
  // table: --max-pixels 63 is one short of a row, and 4095 one short of the whole image.
  const testing::Rgba image = testing::Pattern(64, 64);
  // ASSERT_TRUE returns from the function it stands in, which is why Fixtures has to return void.
  ASSERT_TRUE(testing::WritePng(dir / "in.png", image));
  // Wide enough for the 32 x 32 minimum that the JPEG 2000 message names, but with 8 rows too low,
  // so the case shows that the height alone is enough for a refusal.
  ASSERT_TRUE(testing::WritePng(dir / "strip.png", testing::Pattern(64, 8)));
  // Each width is one more than a limit in the table: 8193 against IFF's 8192 and 65536 against
  // the 65535 of TGA, SGI and RLA. With a height of 1 they stay small, 4 x 8193 = 32772 bytes of
  // pixels for the first, and far below the default pixel limit.
  for (const auto& [name, width] : {std::pair{"long.png", 8193}, std::pair{"longer.png", 65536}}) {
    ASSERT_TRUE(testing::WritePng(dir / name, {width, 1, std::vector<uint8_t>(4 * width, 200)}));
  }
  // Frame 2 is left out on purpose. A run over 1-3 must fail for it and still write frames 1 and
  // 3, while cases that need every input to exist ask for 1,3.
  ASSERT_TRUE(testing::WritePng(dir / "seq_0001.png", image));
  ASSERT_TRUE(testing::WritePng(dir / "seq_0003.png", image));
  // Does not have to be an image: it is only ever an output path, and its bytes must survive runs
  // that fail while reading the input or while writing.
  testing::WriteBytes(dir / "old.png", "an earlier output");
  testing::WriteBytes(dir / "text.png", "not an image\n");
  // Read back from disk, so in.png has to be written before this point. Both damaged files are
  // made from these bytes and differ from a good PNG only in the damage.
  std::string png = testing::ReadBytes(dir / "in.png");
  testing::WriteBytes(dir / "trunc.png", png.substr(0, png.size() / 2));
  // Flips a single bit of the middle byte. The length stays the same, so this file has to be
  // recognised by its content, unlike trunc.png, which simply ends early.
  png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x40);
  testing::WriteBytes(dir / "corrupt.png", png);
  // A second name for the very same file. Comparing path strings, even normalised ones, cannot
  // reveal that writing link.png would overwrite the input; the file's identity has to be
  // compared. in.png must exist by now, or the call throws.
  std::filesystem::create_hard_link(dir / "in.png", dir / "link.png");
  // Serves as an input that is not a file, and as a step in "afolder/../in.png", a path that
  // resolves only while the folder exists.
  std::filesystem::create_directory(dir / "afolder");
  // The same bytes that another case sends through standard input, so both routes into the reader
  // are held to giving a reason.
  testing::WriteBytes(dir / "trunc.ppm", kTruncatedPnm);
}

// Takes the list by value and puts the command in front, so a row shows just the arguments that
// matter to it.
std::vector<std::string> Render(std::vector<std::string> more) {
  more.insert(more.begin(), "render");
  return more;
}

// A farm job of frames 1 and 3 that would be fine but for `more`.
std::vector<std::string> Farm(std::vector<std::string> more) {
  // IN, OUT and the frames are fixed here, so a row that needs other paths or another output
  // format writes out its whole command instead. Both input frames exist among the fixtures, which
  // leaves `more` as the only thing to refuse.
  std::vector<std::string> args = {"farm",     "slurm", "seq_%04d.png", "out_%04d.png",
                                   "--frames", "1,3",   "--dry-run"};
  // Appended at the end, after --dry-run, so each option in `more` has to bring its own value with
  // it.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A 2 x 2 RGBA frame takes 4 x 4 = 16 bytes, so this is two whole frames. stream_short_last_frame
// adds 8 bytes: the program must write the 32 bytes of the two good frames, then report 8 of the
// 16 bytes of frame 3. It has to stand above the table, whose rows copy it during start-up in
// order of definition.
const std::string kTwoFrames(2 * 16, 'x');

// Many rows sit just past a boundary, so that one rule alone can refuse them. 100x100 is 10000
// pixels against a limit of 9999. "out_%0252d.png" gives 4 + 252 + 4 = 260 bytes, although 252
// digits alone are within the 255 allowed. A stream of 1048576x1048576 is exactly the
// 1099511627776 pixels its limit allows, so it gets past that check and fails on memory instead:
// at 4 bytes a pixel, 4.0 TiB.
const BadCase kBadCases[] = {
    // Input files.
    {"missing_input",
     Render({"nothing.png", "out.png", "--amount", "5"}),
     1,
     {"cannot read \"nothing.png\"", "No such file"}},
    {"input_is_a_folder",
     Render({"afolder", "out.png", "--amount", "5"}),
     1,
     {"cannot read \"afolder\"", "Is a directory"}},
    {"wrong_signature",
     Render({"text.png", "out.png", "--amount", "5"}),
     1,
     {"\"text.png\"", "not an image any reader takes"}},
    {"truncated",
     Render({"trunc.png", "out.png", "--amount", "5"}),
     1,
     {"\"trunc.png\"", "truncated"}},
    // The library's PNM reader stops at the end of these pixels without a word.
    {"truncated_pnm_gives_a_reason",
     Render({"trunc.ppm", "out.tif", "--amount", "5"}),
     1,
     {"cannot read \"trunc.ppm\": "}},
    {"truncated_pnm_from_standard_input_gives_a_reason",
     Render({"-", "out.tif", "--amount", "5"}),
     1,
     {"cannot read \"standard input\": "},
     {},
     kTruncatedPnm},
    {"corrupt",
     Render({"corrupt.png", "out.png", "--amount", "5"}),
     1,
     {"\"corrupt.png\"", "not a valid PNG"}},
    {"corrupt_keeps_the_earlier_output",
     Render({"corrupt.png", "old.png", "--amount", "5"}),
     1,
     {"\"corrupt.png\""}},
    // A chunk that claims more than any image needs is refused within a few megabytes.
    {"text_chunk_claims_two_gigabytes",
     Render({"huge_text.png", "out.png", "--amount", "5"}),
     1,
     {"cannot read \"huge_text.png\""},
     {},
     {},
     RLIM_INFINITY,
     0,
     kFewThreads},
    {"text_chunk_claims_two_gigabytes_for_another_format",
     Render({"huge_text.png", "out.tif", "--amount", "5"}),
     1,
     {"cannot read \"huge_text.png\"", "tEXt chunk says 2147483647 bytes", "truncated"},
     {},
     {},
     RLIM_INFINITY,
     0,
     kRoomForTheLibrary},
    // --max-pixels weighs what is held at once: a streamed image's row, the whole of another.
    {"row_wider_than_the_limit",
     Render({"wide.png", "out.png", "--amount", "5"}),
     1,
     {"\"wide.png\"", "a row of 200000000 pixels", "limit of 100000000 pixels", "--max-pixels"}},
    {"row_wider_than_the_limit_given",
     Render({"in.png", "out.png", "--max-pixels", "63"}),
     1,
     {"\"in.png\"", "a row of 64 pixels", "limit of 63 pixels", "--max-pixels"}},
    // Streamed until the image data runs out, within a few bands of memory.
    {"tall_header_streams_to_the_missing_data",
     Render({"tall.png", "out.png", "--amount", "5"}),
     1,
     {"cannot read \"tall.png\"", "not a valid PNG", "image data"},
     {},
     {},
     RLIM_INFINITY,
     0,
     kFewThreads},
    {"interlaced_header_beyond_the_limit",
     Render({"tall_interlaced.png", "out.png", "--amount", "5"}),
     1,
     {"\"tall_interlaced.png\"", "20000 x 20000 is more than the limit of 100000000 pixels",
      "--max-pixels"}},
    {"still_for_every_frame_beyond_the_limit",
     Render({"in.png", "out_%04d.png", "--frames", "1", "--max-pixels", "4095"}),
     1,
     {"\"in.png\"", "64 x 64 is more than the limit of 4095 pixels", "--max-pixels"}},
    {"jpeg_cannot_hold_alpha",
     Render({"in.png", "out.jpg", "--amount", "5"}),
     2,
     {"OUT \"out.jpg\"", "cannot hold alpha", ".exr, .tif", ".png"}},
    {"lossy_output_refused",
     Render({"in.png", "out.heic", "--amount", "5"}),
     2,
     {"OUT \"out.heic\"", "cannot keep the values", "lossy", ".jp2"}},
    {"palette_output_refused",
     Render({"in.png", "out.gif", "--amount", "5"}),
     2,
     {"OUT \"out.gif\"", "256 colours", ".tga"}},
    // The writer would report the failed encode, then close as if all were well.
    {"jpeg2000_too_small_refused_before_work",
     Render({"strip.png", "out.jp2", "--amount", "5"}),
     2,
     {"OUT \"out.jp2\"", "64 x 8", "at least 32 x 32 pixels", ".tif"}},
    {"ico_too_large",
     Render({"long.png", "out.ico", "--amount", "5"}),
     2,
     {"OUT \"out.ico\": an ICO holds at most 256 x 256 pixels", "8193 x 1", ".tif"}},
    {"iff_too_large",
     Render({"long.png", "out.iff", "--amount", "5"}),
     2,
     {"an IFF holds at most 8192 x 8192 pixels"}},
    {"tga_too_large",
     Render({"longer.png", "out.tga", "--amount", "5"}),
     2,
     {"a TGA holds at most 65535 x 65535 pixels"}},
    // Named before the pixel limit, which raising would not help.
    {"sgi_too_large_before_the_pixel_limit",
     Render({"longer.png", "out.sgi", "--amount", "5", "--max-pixels", "100"}),
     2,
     {"an SGI holds at most 65535 x 65535 pixels"}},
    {"rla_too_large",
     Render({"longer.png", "out.rla", "--amount", "5"}),
     2,
     {"an RLA holds at most 65535 x 65535 pixels"}},
    {"unknown_output_extension",
     Render({"in.png", "out.xyz", "--amount", "5"}),
     2,
     {"OUT \"out.xyz\"", "no format", ".png"}},
    {"alpha_convention_unknown",
     Render({"in.png", "out.png", "--alpha", "pre"}),
     2,
     {"--alpha: \"pre\"", "straight, associated, auto"}},
    {"png_compression_name_unknown",
     Render({"in.png", "out.png", "--compression", "piz"}),
     2,
     {"--compression: \"piz\"", "zip:0 to zip:9"}},
    // Each writer's own names, before any work: the library's writers take any name silently.
    {"exr_compression_name_unknown",
     Render({"in.png", "out.exr", "--compression", "dwa"}),
     2,
     {"--compression: \"dwa\" is not a compression OpenEXR files take", "dwaa, dwaa:N"}},
    // Empty would read as not given, and write what the user did not name.
    {"compression_name_empty",
     Render({"in.png", "out.exr", "--compression", "", "--amount", "5"}),
     2,
     {"--compression: \"\" names no compression", "or name one OUT's format takes: none, rle"}},
    {"farm_compression_level_unknown",
     {"farm", "slurm", "seq_%04d.png", "out_%04d.tif", "--frames", "1,3", "--dry-run",
      "--compression", "zip:99"},
     2,
     {"--compression: \"zip:99\" is not a compression TIFF files take", "zip:1 to zip:9"}},
    // Output paths.
    {"out_is_in",
     Render({"in.png", "in.png", "--amount", "5"}),
     2,
     {"OUT \"in.png\" is the same file as IN", "another output path"}},
    {"out_is_in_spelt_otherwise",
     Render({"in.png", "afolder/../in.png", "--amount", "5"}),
     2,
     {"same file as IN"}},
    {"out_is_a_hard_link_to_in",
     Render({"in.png", "link.png", "--amount", "5"}),
     2,
     {"same file as IN"}},
    {"sequence_out_is_in",
     Render({"seq_%04d.png", "seq_####.png", "--frames", "1,3"}),
     2,
     {"same file as IN for frame 1"}},
    {"sequence_out_is_another_frames_in",
     Render({"x_%d.png", "x_1%d.png", "--frames", "2,12", "--amount", "5"}),
     2,
     {"OUT \"x_12.png\" of frame 2 is the input of frame 12", "choose another output"}},
    {"missing_output_folder",
     Render({"in.png", "nowhere/out.png", "--amount", "5"}),
     1,
     {"\"nowhere/out.png\"", "folder \"nowhere\"", "No such file"}},
    {"output_folder_is_a_file",
     Render({"in.png", "old.png/out.png", "--amount", "5"}),
     1,
     {"\"old.png/out.png\"", "Not a directory"}},
    {"sequence_output_folder_missing",
     Render({"seq_%04d.png", "nowhere/%04d.png", "--frames", "1,3", "--amount", "5"}),
     1,
     {"output folder \"nowhere\"", "No such file"}},
    {"full_disk_keeps_the_earlier_output",
     Render({"in.png", "old.png", "--amount", "5"}),
     1,
     {"cannot write \"old.png\"", "File too large"},
     {},
     {},
     4096},
    // Sequences.
    {"missing_frame_renders_the_others",
     Render({"seq_%04d.png", "out_%04d.png", "--frames", "1-3", "--amount", "5"}),
     1,
     {"1 of 3 frames failed", "frame 2: cannot read \"seq_0002.png\""},
     {"out_0001.png", "out_0003.png"}},
    {"pattern_in_in_only",
     Render({"seq_%04d.png", "out.png", "--frames", "1-3"}),
     2,
     {"OUT \"out.png\" holds no frame-number pattern", "its own output", "\"%04d\", \"####\""}},
    {"pattern_in_neither",
     Render({"in.png", "out.png", "--frames", "1-3"}),
     2,
     {"OUT \"out.png\" holds no frame-number pattern"}},
    {"json_with_the_image_on_standard_output",
     Render({"in.png", "-", "--json"}),
     2,
     {"--json: OUT \"-\" is standard output, where the summary goes", "OUT a file"}},
    {"still_missing",
     Render({"logo.png", "out_%04d.png", "--frames", "1-3", "--amount", "5"}),
     1,
     {"cannot read \"logo.png\""}},
    {"still_replaced_by_a_frame",
     Render({"seq_0001.png", "seq_%04d.png", "--frames", "1-3", "--amount", "5"}),
     2,
     {"OUT \"seq_0001.png\" of frame 1 is the same file as IN, the still"}},
    {"pattern_without_frames",
     Render({"seq_%04d.png", "out_%04d.png", "--amount", "5"}),
     2,
     {"IN \"seq_%04d.png\" holds a frame-number pattern", "--frames 1-100"}},
    {"two_patterns",
     Render({"s_%04d_####.png", "out_%04d.png", "--frames", "1"}),
     2,
     {"IN \"s_%04d_####.png\" holds two frame-number patterns"}},
    {"frame_pattern_wider_than_any_name",
     Render({"in.png", "out_%0256d.png", "--frames", "1-2", "--amount", "5"}),
     2,
     {"OUT \"out_%0256d.png\"", "\"%0256d\" asks for more digits than a file name can hold",
      "at most 255 digits"}},
    {"frame_names_longer_than_the_folder_takes",
     Render({"in.png", "out_%0252d.png", "--frames", "1-2", "--amount", "5"}),
     2,
     {"OUT \"out_%0252d.png\": the name of frame 1's file is 260 bytes long, more than the",
      "a frame-number pattern of fewer digits"}},
    {"frames_backwards",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "5-1"}),
     2,
     {"--frames: \"5-1\" runs backwards", "accepted: a frame \"7\", a range \"1-100\""}},
    {"frames_twice",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3,2"}),
     2,
     {"--frames: \"2\" lists frame 2 again"}},
    {"frames_not_numbers",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-x"}),
     2,
     {"--frames: \"1-x\" is not a frame number"}},
    {"frames_zero_step",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-9x0"}),
     2,
     {"--frames: \"1-9x0\" has a step"}},
    {"frames_too_many",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "0-1000000"}),
     2,
     {"--frames: \"0-1000000\" makes more than 1000000 frames"}},
    {"frames_past_the_largest_number",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-9223372036854775808"}),
     2,
     {"--frames: \"1-9223372036854775808\" is past the largest frame number"}},
    {"shard_out_of_range",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3", "--shard", "3/3"}),
     2,
     {"--shard: \"3/3\" is not a shard", "I/N"}},
    {"shard_without_frames",
     Render({"in.png", "out.png", "--shard", "0/2"}),
     2,
     {"--shard", "--frames"}},
    {"one_key",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3", "--phase", "5@1"}),
     2,
     {"--seed/--phase: \"5@1\" has only one key", "0@1,360@101"}},
    {"keys_without_a_sequence",
     Render({"in.png", "out.png", "--phase", "0@1,360@101"}),
     2,
     {"--seed/--phase: keys over frames need a sequence", "--frames"}},
    {"amount_keys_without_a_sequence",
     Render({"in.png", "out.png", "--amount", "0@1,50@48"}),
     2,
     {"--amount: keys over frames need a sequence", "--frames"}},
    {"amount_key_outside_the_range",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3", "--amount", "0@1,20000@3"}),
     2,
     {"--amount: 20000@3 is outside the range", "from 0 to 10000", "0@1,50@48"}},
    {"legacy_amount_key_outside_the_range",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3", "--variant", "legacy", "--amount",
             "0@1,101@3"}),
     2,
     {"--amount: 101@3 is outside the range", "Legacy"}},
    {"amount_one_key",
     Render({"seq_%04d.png", "o_%04d.png", "--frames", "1-3", "--amount", "5@1"}),
     2,
     {"--amount: \"5@1\" has only one key"}},
    // The effect's options.
    {"amount_negative",
     Render({"in.png", "out.png", "--amount", "-1"}),
     2,
     {"--amount: -1 is outside the range", "from 0 to 10000"}},
    {"amount_not_a_number",
     Render({"in.png", "out.png", "--amount", "lots"}),
     2,
     {"--amount: \"lots\" is not a finite number", "from 0 to 10000"}},
    {"amount_infinite",
     Render({"in.png", "out.png", "--amount", "inf"}),
     2,
     {"--amount: \"inf\" is not a finite number"}},
    {"legacy_amount_too_large",
     Render({"in.png", "out.png", "--variant", "legacy", "--amount", "100.5"}),
     2,
     {"--amount: 100.5 is outside the range", "from 0 to 100 (Legacy"}},
    {"noise_unknown",
     Render({"in.png", "out.png", "--noise", "perlin"}),
     2,
     {"--noise: \"perlin\"", "uniform, squared, uniform-animation, squared-animation"}},
    {"original_alpha_unknown",
     Render({"in.png", "out.png", "--original-alpha", "mul"}),
     2,
     {"--original-alpha: \"mul\"", "add, clamp, scale, edges"}},
    {"overflow_unknown",
     Render({"in.png", "out.png", "--overflow", "bounce"}),
     2,
     {"--overflow: \"bounce\"", "clip, wrap-back, wrap"}},
    {"separator_is_no_choice",
     Render({"in.png", "out.png", "--noise", "(-"}),
     2,
     {"--noise: \"(-\""}},
    {"angle_out_of_range",
     Render({"in.png", "out.png", "--seed", "32768"}),
     2,
     {"--seed/--phase: 32768 is outside", "from -32768 to below 32768"}},
    {"angle_rounds_out_of_range",
     Render({"in.png", "out.png", "--phase", "32767.9999999"}),
     2,
     {"--seed/--phase: 32767.9999999 is outside"}},
    {"angle_not_a_number",
     Render({"in.png", "out.png", "--seed", "north"}),
     2,
     {"--seed/--phase: \"north\" is not a number"}},
    {"raw_angle_out_of_range",
     Render({"in.png", "out.png", "--seed-raw", "2147483648"}),
     2,
     {"--seed-raw/--phase-raw: 2147483648", "-2147483648 to 2147483647"}},
    {"raw_angle_fraction",
     Render({"in.png", "out.png", "--phase-raw", "1.5"}),
     2,
     {"--seed-raw/--phase-raw: 1.5", "whole number"}},
    {"two_angles",
     Render({"in.png", "out.png", "--seed", "1", "--phase-raw", "5"}),
     2,
     {"set the same angle"}},
    {"cycle_zero",
     Render({"in.png", "out.png", "--cycle", "0"}),
     2,
     {"--cycle: \"0\"", "from 1 to 88"}},
    {"cycle_fraction",
     Render({"in.png", "out.png", "--cycle", "1.5"}),
     2,
     {"--cycle: \"1.5\"", "from 1 to 88"}},
    {"variant_unknown",
     Render({"in.png", "out.png", "--variant", "new"}),
     2,
     {"--variant: \"new\"", "current, legacy"}},
    {"png_compression_out_of_range",
     Render({"in.png", "out.png", "--png-compression", "10"}),
     2,
     {"--png-compression"}},
    {"jobs_zero", Render({"in.png", "out.png", "--jobs", "0"}), 2, {"--jobs"}},
    {"unknown_option", Render({"in.png", "out.png", "--bogus"}), 2, {"--bogus"}},
    {"missing_out", Render({"in.png"}), 2, {"OUT"}},
    {"unknown_command", {"paint", "in.png"}, 2, {"\"paint\" is not a command", "render, stream"}},
    {"inspect_not_a_module",
     {"inspect", "text.png"},
     1,
     {"cannot inspect \"text.png\"", "./text.png"}},
    {"inspect_missing_module",
     {"inspect", "none.so"},
     1,
     {"cannot inspect \"none.so\"", "No such file"}},
    // A farm job: every value its tasks' render would refuse is refused at submission, and no
    // script is written.
    {"farm_png_compression_too_high",
     Farm({"--png-compression", "99"}),
     2,
     {"--png-compression", "99"}},
    {"farm_png_compression_negative", Farm({"--png-compression", "-1"}), 2, {"--png-compression"}},
    {"farm_max_pixels_zero", Farm({"--max-pixels", "0"}), 2, {"--max-pixels"}},
    {"farm_threads_zero", Farm({"--threads", "0"}), 2, {"--threads"}},
    {"farm_cpus_per_task_past_jobs",
     Farm({"--cpus-per-task", "5000"}),
     2,
     {"--cpus-per-task: 5000 is outside the range; accepted: 1 to 4096"}},
    {"farm_out_is_in",
     {"farm", "slurm", "seq_%04d.png", "seq_####.png", "--frames", "1,3", "--dry-run"},
     2,
     {"OUT \"seq_0001.png\" is the same file as IN for frame 1"}},
    {"farm_time_unknown",
     Farm({"--time", "1h"}),
     2,
     {"--time \"1h\": accepted are sbatch's forms", "1:30:00"}},
    {"farm_mem_unknown", Farm({"--mem", "4 GB"}), 2, {"--mem \"4 GB\"", "\"4G\""}},
    {"farm_log_with_a_space", Farm({"--log", "my logs/%a"}), 2, {"--log \"my logs/%a\""}},
    {"farm_still_that_is_an_output",
     {"farm", "slurm", "seq_0003.png", "seq_%04d.png", "--frames", "1,3", "--dry-run"},
     2,
     {"OUT \"seq_0003.png\" of frame 3 is the same file as IN, the still"}},
    {"farm_output_without_alpha",
     {"farm", "slurm", "seq_%04d.png", "out_%04d.jpg", "--frames", "1,3", "--dry-run"},
     2,
     {"OUT \"out_%04d.jpg\" names a format that cannot hold alpha", "accepted: "}},
    {"farm_compression_for_another_format",
     Farm({"--compression", "dwaa:45"}),
     2,
     {"--compression: \"dwaa:45\" is not a compression a PNG takes"}},
    {"farm_alpha_unknown", Farm({"--alpha", "premultiplied"}), 2, {"--alpha: \"premultiplied\""}},
    // Raw streams.
    {"stream_size", {"stream", "--size", "19by7"}, 2, {"--size: \"19by7\"", "WIDTHxHEIGHT"}},
    {"stream_size_over_the_limit",
     {"stream", "--size", "100x100", "--max-pixels", "9999"},
     2,
     {"--size: 100x100 is more than the limit of 9999 pixels"}},
    {"stream_size_past_the_memory",
     {"stream", "--size", "1048576x1048576", "--max-pixels", "1099511627776"},
     1,
     {"--size 1048576x1048576: a frame takes 4.0 TiB", "of memory available"}},
    {"stream_pixel_format",
     {"stream", "--size", "2x2", "--pix-fmt", "yuv420p"},
     2,
     {"--pix-fmt: \"yuv420p\"", "rgba, argb"}},
    {"stream_short_last_frame",
     {"stream", "--size", "2x2", "--amount", "5"},
     1,
     {"standard input ended inside frame 3", "8 of the 16 bytes", "--size"},
     {},
     kTwoFrames + std::string(8, 'y'),
     RLIM_INFINITY,
     32},
    // Threads that cannot start: the started ones are joined, nothing is read or written.
    {"band_threads_cannot_start",
     Render({"in.png", "out.png", "--amount", "5", "--threads", "64"}),
     1,
     {"cannot start thread", "of 64 for the bands of a frame", "fewer --jobs or --threads"},
     {},
     {},
     RLIM_INFINITY,
     0,
     kFewThreads},
    {"frame_jobs_cannot_start",
     Render({"seq_%04d.png", "out_%04d.png", "--frames", "1-64", "--jobs", "64", "--amount", "5"}),
     1,
     {"cannot start thread", "of 64 for frames at once"},
     {},
     {},
     RLIM_INFINITY,
     0,
     kFewThreads},
    {"stream_band_threads_cannot_start",
     {"stream", "--size", "2x2", "--jobs", "4", "--threads", "60", "--amount", "5"},
     1,
     {"cannot start thread", "for the bands of a frame"},
     {},
     kTwoFrames,
     RLIM_INFINITY,
     0,
     kFewThreads},
    {"stream_jobs_cannot_start",
     {"stream", "--size", "2x2", "--jobs", "64", "--amount", "5"},
     1,
     {"cannot start thread", "of 66 for the stream"},
     {},
     kTwoFrames,
     RLIM_INFINITY,
     0,
     kFewThreads},
};

// GoogleTest finds this through the argument's namespace and uses it when it describes a
// parameter. Without it a failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state of its own: every case builds its folder afresh, so the cases can run in any
// order or alone.
class CliBadInputTest : public ::testing::TestWithParam<BadCase> {};

// Runs the program once in a fresh folder of fixtures and compares what it left behind with what
// the row allows. The checks after the run are EXPECT, not ASSERT, so one run reports everything
// that is wrong with it.
TEST_P(CliBadInputTest, ClearMessageRightCodeNothingLost) {
  const BadCase& c = GetParam();
  // Only the rows that limit the address space are left out under a sanitizer, which reserves huge
  // ranges of addresses at start; the others still run there. It comes first so that no fixtures
  // are written for a skipped case.
  if (c.addressSpaceLimit != RLIM_INFINITY && testing::kSanitized) {
    GTEST_SKIP() << "a sanitizer's reservations do not fit an address-space limit";
  }
  ScratchFolder dir;
  Fixtures(dir);
  // Has to be taken after the fixtures are written and before the program starts, or the fixtures
  // themselves would count as created files.
  const auto before = testing::Snapshot(dir.path());
  // Running inside the scratch folder lets the rows use bare file names, which the expected
  // messages then quote as given. The timeout turns a hang into a failed case rather than a stuck
  // test run.
  const testing::RunResult run = RunSpallow(c.args, {.input = c.input,
                                                     .folder = dir.path(),
                                                     .fileSizeLimit = c.fileSizeLimit,
                                                     .addressSpaceLimit = c.addressSpaceLimit,
                                                     .timeoutSeconds = 60});
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  // The whole message is printed next to the part that was wanted, since a reworded message is the
  // likeliest reason for a failure here.
  for (const std::string& part : c.message) {
    EXPECT_NE(run.err.find(part), std::string::npos) << "wanted: " << part << "\ngot: " << run.err;
  }
  // Searching backwards from position 0 can match only at position 0, so this tests that the
  // message begins with the program's name.
  EXPECT_EQ(run.err.rfind("spallow", 0), 0u) << run.err;
  // A colon and a space followed by the end of the line is a message whose cause came out empty.
  // The two truncated PNM rows depend on this check: the text they want ends in ": ", which would
  // also be found if nothing followed it.
  EXPECT_EQ(run.err.find(": \n"), std::string::npos) << "a reason left empty:\n" << run.err;
  // A usage error must point to the help text. Failures while working are not held to that.
  if (c.exitCode == 2) {
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.out.size(), c.outputBytes);
  // Left non-const because the files a row allows are taken out of it before the comparison.
  auto after = testing::Snapshot(dir.path());
  // erase returns how many entries it removed, so 1 proves that the file was created, and taking
  // it out lets the rest be compared with the earlier snapshot. For
  // missing_frame_renders_the_others, out_0001.png and out_0003.png go, and what remains must
  // equal the fixtures. Names of files that were there before the run do not belong in created:
  // erasing one would make the comparison fail.
  for (const std::string& name : c.created) EXPECT_EQ(after.erase(name), 1u) << name;
  // Also catches temporary files left behind by a failed write, and a changed old.png in the cases
  // that must keep an earlier output.
  EXPECT_EQ(after, before) << "files were created or changed";
}

// Appends the row's name to the test's, so a single case can be picked with a filter such as
// *missing_input instead of by its index, which would change whenever a row is added above it.
INSTANTIATE_TEST_SUITE_P(Table, CliBadInputTest, ::testing::ValuesIn(kBadCases),
                         [](const auto& test) { return test.param.name; });

// A full disk on standard output: the frames are lost downstream, and the program says so.
TEST(CliStreamFailure, FullOutputIsAFailure) {
  ScratchFolder dir;
  // A 64 x 64 RGBA frame is 16384 bytes, so the limit of 4096 is passed within the first of the
  // three frames sent. Output goes to a regular file because a file-size limit has no effect on a
  // pipe.
  const testing::RunResult run = RunSpallow({"stream", "--size", "64x64", "--amount", "5"},
                                            {.input = std::string(4 * 64 * 64 * 3, 'x'),
                                             .outputFile = dir / "out.raw",
                                             .fileSizeLimit = 4096});
  // 1 and not 2: the command line was right, and the failure came while working.
  EXPECT_EQ(run.exitCode, 1);
  // Wants the system's reason as well as the name of the stream, so that a full disk can be told
  // from other write errors.
  EXPECT_NE(run.err.find("cannot write standard output: File too large"), std::string::npos)
      << run.err;
}

// The same with an input that stays open and sends nothing more: the program stops reading at
// once instead of waiting for it.
TEST(CliStreamFailure, FullOutputStopsReadingAtOnce) {
  ScratchFolder dir;
  // The input is three whole frames and then silence without an end of file. A program that went
  // on reading after its failed write would block there for good, so the timeout is what ends such
  // a run.
  const testing::RunResult run = RunSpallow({"stream", "--size", "64x64", "--amount", "5"},
                                            {.input = std::string(4 * 64 * 64 * 3, 'x'),
                                             .outputFile = dir / "out.raw",
                                             .fileSizeLimit = 4096,
                                             .timeoutSeconds = 60,
                                             .keepInputOpen = true});
  // A run killed at the timeout ends with 128 + 9 = 137, which keeps a program that hung apart
  // from one that noticed the failed write and left with 1.
  EXPECT_EQ(run.exitCode, 1) << "128 + 9: it waited for more input until killed";
  // The exit code alone could come from another failure, so the message has to confirm that the
  // write is what stopped the run.
  EXPECT_NE(run.err.find("cannot write standard output: File too large"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace spallow
