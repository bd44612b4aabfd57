#include "liftwell/cmd/assistant_aligner.h"

#include <algorithm>

namespace cmd {
namespace {

size_t characters(std::string_view s) {
  // Continuation bytes of UTF-8 do not start a character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

ColumnAligner::ColumnAligner(int min_width, int tab_width, int padding, char pad_char)
    : min_width_(min_width), tab_width_(tab_width), padding_(padding), pad_char_(pad_char) {}

void ColumnAligner::Write(std::string_view text) { pending_.append(text); }

std::string ColumnAligner::Flush() {
  std::string text;
  text.swap(pending_);
  if (text.empty()) return {};
  lines_.clear();
  bool ends_with_newline = text.back() == '\n';
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    Line cells;
    size_t cell_start = 0;
    for (;;) {
      size_t tab = line.find('\t', cell_start);
      std::string_view cell = line.substr(cell_start, tab == std::string_view::npos ? std::string_view::npos
                                                                                    : tab - cell_start);
      cells.push_back(Cell{std::string(cell), characters(cell)});
      if (tab == std::string_view::npos) break;
      cell_start = tab + 1;
    }
    lines_.push_back(std::move(cells));
    start = end + 1;
    if (end == text.size()) break;
    if (ends_with_newline && start == text.size()) break;
  }
  std::string out;
  std::vector<size_t> widths;
  format(out, 0, lines_.size(), widths);
  if (!ends_with_newline && !out.empty() && out.back() == '\n') out.pop_back();
  lines_.clear();
  return out;
}

// Finds the blocks of the column after `widths` within [line0, line1), fixes each block's width and
// recurses into the next column; lines that have no such column are written as they are.
void ColumnAligner::format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) const {
  size_t column = widths.size();
  for (size_t i = line0; i < line1; ++i) {
    // The last cell of a line is not part of a column.
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(out, line0, i, widths);
    line0 = i;
    size_t width = static_cast<size_t>(std::max(min_width_, 0));
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      width = std::max(width, lines_[i][column].width + static_cast<size_t>(padding_));
    }
    widths.push_back(width);
    format(out, line0, i, widths);
    widths.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  writeLines(out, line0, line1, widths);
}

void ColumnAligner::writeLines(std::string& out, size_t line0, size_t line1,
                               const std::vector<size_t>& widths) const {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths.size() && widths[j] > line[j].width) {
        size_t fill = widths[j] - line[j].width;
        if (pad_char_ == '\t') {
          // Tabs as padding: the column ends on a tab stop.
          size_t tab = static_cast<size_t>(std::max(tab_width_, 1));
          size_t cell = (widths[j] + tab - 1) / tab * tab;
          out.append((cell - line[j].width + tab - 1) / tab, '\t');
        } else {
          out.append(fill, pad_char_);
        }
      }
    }
    out += '\n';
  }
}

}  // namespace cmd
