// An elastic-tabstop column aligner for the listing tables.
//
// Text is a sequence of lines; a line is a sequence of cells, each ended by a tab. The text after the
// last tab of a line belongs to no column. Within a block of consecutive lines that all have a given
// column, that column is as wide as its widest cell (in characters) plus the padding; cells are
// left-aligned and filled with the padding character.
//
//   cmd::ColumnAligner tw(/*min_width=*/0, /*tab_width=*/4, /*padding=*/2, ' ');
//   tw.Write("NAME\tVERSION\n");
//   tw.Write("bundled\t1.3.0\n");
//   std::string text = tw.Flush();   // "NAME     VERSION\nbundled  1.3.0\n"
//
// With a space as padding character the tab width plays no part (it only matters when the padding is
// itself a tab); it is kept so that the settings read as a whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmd {

class ColumnAligner {
 public:
  ColumnAligner(int min_width, int tab_width, int padding, char pad_char);

  /// Takes more text; nothing is aligned until Flush.
  void Write(std::string_view text);

  /// The aligned text of everything written so far (a last line without a line break stays without
  /// one), and a fresh start.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;  // in characters (UTF-8 code points)
  };
  using Line = std::vector<Cell>;

  void format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const;
  void writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths) const;

  int min_width_;
  int tab_width_;
  int padding_;
  char pad_char_;
  std::string pending_;     // everything written since the last Flush
  std::vector<Line> lines_;  // the lines being aligned, during Flush
};

}  // namespace cmd
