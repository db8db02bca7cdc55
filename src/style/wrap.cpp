#include "style/wrap.h"

#include "common/text.h"
#include "style/ansi.h"
#include "style/width.h"

namespace corvale::style::detail {

namespace {

// One piece of a line: an escape sequence (width 0) or one code point.
struct Unit {
  std::string_view bytes;
  int width;
  bool escape;
  bool blank;
};

std::vector<Unit> Units(std::string_view line) {
  std::vector<Unit> units;
  ForEachPiece(line, [&](const TextPiece& p) {
    units.push_back({p.bytes, p.escape ? 0 : RuneWidth(p.rune), p.escape, p.rune == ' '});
  });
  return units;
}

class LineBuilder {
 public:
  LineBuilder(int limit, std::vector<std::string>& out) : limit_(limit), out_(out) {}

  void StartLine() {
    cur_ = active_;
    width_ = 0;
  }

  // Ends the current line, closing any colour still on.
  void EndLine() {
    if (!active_.empty()) cur_ += kReset;
    out_.push_back(std::move(cur_));
    StartLine();
  }

  void Add(const Unit& u) {
    cur_ += u.bytes;
    width_ += u.width;
    if (u.escape && IsSgr(u.bytes)) {
      if (IsSgrReset(u.bytes)) {
        active_.clear();
      } else {
        active_ += u.bytes;
      }
    }
  }

  // Adds units, breaking the line wherever the next one would not fit.
  void AddBreaking(const Unit* first, const Unit* last) {
    for (const Unit* u = first; u != last; ++u) {
      if (limit_ > 0 && u->width > 0 && width_ > 0 && width_ + u->width > limit_) EndLine();
      Add(*u);
    }
  }

  bool Fits(int w) const { return limit_ <= 0 || width_ + w <= limit_; }
  int width() const { return width_; }
  int Room() const { return limit_ <= 0 ? 1 << 30 : limit_ - width_; }

 private:
  int limit_;
  std::vector<std::string>& out_;
  std::string cur_;
  std::string active_;  // SGR sequences in force at the current position
  int width_ = 0;
};

}  // namespace

std::vector<std::string> WrapLines(std::string_view text, int limit) {
  std::vector<std::string> out;
  LineBuilder b(limit, out);
  b.StartLine();
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl - start);
    const std::vector<Unit> units = Units(line);

    std::size_t i = 0;
    // Leading blanks are part of the text (indentation), kept as they are.
    while (i < units.size() && units[i].blank) ++i;
    b.AddBreaking(units.data(), units.data() + i);

    std::vector<const Unit*> pendingBlanks;
    while (i < units.size()) {
      if (units[i].blank) {
        pendingBlanks.push_back(&units[i++]);
        continue;
      }
      std::size_t j = i;
      int wordWidth = 0;
      while (j < units.size() && !units[j].blank) wordWidth += units[j++].width;
      const int blanks = static_cast<int>(pendingBlanks.size());
      if (b.Fits(blanks + wordWidth)) {
        for (const Unit* s : pendingBlanks) b.Add(*s);
      } else if (b.width() > 0) {
        b.EndLine();  // the blanks at the break are dropped
      }
      pendingBlanks.clear();
      if (b.Fits(wordWidth)) {
        for (std::size_t k = i; k < j; ++k) b.Add(units[k]);
      } else {
        b.AddBreaking(units.data() + i, units.data() + j);
      }
      i = j;
    }
    // Trailing blanks stay while they fit.
    for (const Unit* s : pendingBlanks) {
      if (b.Room() < s->width) break;
      b.Add(*s);
    }
    b.EndLine();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace corvale::style::detail
