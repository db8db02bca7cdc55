// Draws frames on the terminal, rewriting only the lines that changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"

namespace corvale::tui {

class Renderer {
 public:
  using Writer = std::function<void(std::string_view)>;
  Renderer(Writer out, RuneWidthFn width);

  // The window's size; the next Render repaints everything.
  void Resize(int width, int height);
  // Draws `frame` (lines separated by "\n"): only lines that differ from what
  // is on screen are written; each line is cut to the width, and of a frame
  // taller than the window the first `height` - 1 lines and the last line
  // (where screens keep their key help) are drawn.
  void Render(std::string_view frame);
  // Clears the screen and invalidates (after switching screens).
  void Clear();
  // Number of screen rows the last frame used.
  int RowsUsed() const { return static_cast<int>(shown_.size()); }

 private:
  Writer out_;
  RuneWidthFn width_fn_;
  int width_ = 0;
  int height_ = 0;
  bool repaint_ = true;
  std::vector<std::string> shown_;  // lines on screen, already cut
};

}  // namespace corvale::tui
