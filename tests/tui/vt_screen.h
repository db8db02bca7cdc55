// A tiny terminal screen for tests: applies the sequences the renderer uses
// (cursor position, erase line/screen, text; colours are dropped) and shows
// the result as plain text rows. One cell per code point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvale::tui::testing {

class VtScreen {
 public:
  VtScreen(int width, int height) : w_(width), h_(height), rows_(height, Blank()) {}

  void Apply(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
        if (j >= bytes.size()) break;
        Csi(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
      } else if (c == '\r') {
        col_ = 0;
        ++i;
      } else if (c == '\n') {
        row_ = std::min(row_ + 1, h_ - 1);
        ++i;
      } else {
        size_t n = 1;
        unsigned char u = c;
        if (u >= 0xF0)
          n = 4;
        else if (u >= 0xE0)
          n = 3;
        else if (u >= 0xC0)
          n = 2;
        Put(std::string(bytes.substr(i, n)));
        i += n;
      }
    }
  }

  // The screen as rows joined by "\n", trailing blanks cut.
  std::string Text() const {
    std::string out;
    for (int r = 0; r < h_; ++r) {
      std::string line;
      for (const auto& cell : rows_[r]) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (r > 0) out += "\n";
      out += line;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  int overflow() const { return overflow_; }  // characters written past the right edge

 private:
  std::vector<std::string> Blank() const { return std::vector<std::string>(w_, " "); }

  void Put(std::string cell) {
    if (col_ >= w_) {
      ++overflow_;
      return;
    }
    rows_[row_][col_++] = std::move(cell);
  }

  void Csi(std::string_view params, char fin) {
    if (!params.empty() && params[0] == '?') return;  // modes
    if (fin == 'H') {
      int r = 1, c = 1;
      if (!params.empty()) {
        size_t semi = params.find(';');
        r = std::stoi(std::string(params.substr(0, semi)));
        if (semi != std::string_view::npos) c = std::stoi(std::string(params.substr(semi + 1)));
      }
      row_ = std::min(r - 1, h_ - 1);
      col_ = c - 1;
    } else if (fin == 'K') {
      int from = params == "2" ? 0 : col_;
      for (int k = from; k < w_; ++k) rows_[row_][k] = " ";
    } else if (fin == 'J' && params == "2") {
      rows_.assign(h_, Blank());
    }
  }

  int w_, h_;
  std::vector<std::vector<std::string>> rows_;
  int row_ = 0, col_ = 0;
  int overflow_ = 0;
};

}  // namespace corvale::tui::testing
