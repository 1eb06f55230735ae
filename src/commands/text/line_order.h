// Ordering the lines of one buffer by their bytes, as views into it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/huge_pages.h"

namespace tw {

// A line by its place in its buffer: offset and size (without its separator). `key` is scratch
// for the ordering (its cached bytes); its value afterwards is unspecified. Trivial, so that a
// large array of them is not cleared before it is filled.
template <typename Place>
struct LinePlace {
    std::uint64_t key;
    Place offset;
    Place size;
};
// A line of a buffer below 4 GiB, in 16 bytes.
using LineAt = LinePlace<std::uint32_t>;
// A line of any buffer.
using WideLineAt = LinePlace<std::uint64_t>;

// Whether the lines of `text` need WideLineAt.
inline bool lines_need_wide_places(std::string_view text) { return text.size() > UINT32_MAX; }


// The lines of a buffer cut at `separator` (the empty rest after a final separator is no line; a
// last line may lack its separator), counted by their first byte.
struct LineCensus {
    std::uint64_t separators = 0;
    std::uint64_t lines = 0;
    std::array<std::uint64_t, 257> first{};  // [0]: empty lines; [1 + b]: lines whose first byte is b
};

// One pass over `text`, at about the speed of counting its separators.
LineCensus take_line_census(std::string_view text, char separator);

// Fills `lines` (census.lines entries, the census of `text` and `separator`) with the lines of
// `text`, ordered ascending by their bytes as unsigned values (a line that is a prefix of another
// comes first). Lines that compare equal are equal byte for byte, so the order among them cannot
// show. The lines are laid out by their first byte as they are cut, then each group is ordered by
// an in-place radix sort on the lines' bytes with eight bytes cached per line and a comparison
// sort for small groups; the work is about the number of lines times the bytes that tell them
// apart.
template <typename Line>
void order_lines(std::string_view text, char separator, const LineCensus& census, std::span<Line> lines);

// order_lines, and the lines written to `out` (which it replaces) in that order or reversed, each
// with its separator: each line is written as soon as its place is final, while its bytes are at
// hand, rather than fetched again from all over the text afterwards.
template <typename Line>
void order_and_write_lines(std::string_view text, char separator, const LineCensus& census, std::span<Line> lines,
                           bool reverse, std::string& out);

// Orders `lines`, views into `text` (their keys need not be set), as order_lines does.
template <typename Line>
void order_lines_by_bytes(std::string_view text, std::span<Line> lines);

// Writing ordered lines out, a piece at a time.
struct LineWriter {
    char separator = '\n';
    bool reverse = false;  // the lines are written last first
    bool unique = false;   // a line equal to the last one written is left out
};

// Appends `lines` (in the order the writer says) from the `next`-th on, each with its separator,
// until `out` has grown by at least `budget` bytes or the lines end; answers where it stopped.
// `kept` is the place among `lines` of the last line written (lines.size(): none), updated.
template <typename Line>
std::size_t append_lines(std::string& out, std::string_view text, std::span<const Line> lines, std::size_t next,
                         const LineWriter& writer, std::uint64_t& kept, std::size_t budget);

}  // namespace tw
