// Turns the terminal's input byte stream into key and mouse messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace corvale::tui {

class KeyDecoder {
 public:
  // Decodes what it can and appends the messages to `out`. A sequence cut
  // short by the end of `bytes` is kept for the next call.
  void Feed(std::string_view bytes, std::vector<Msg>& out);
  // True while kept bytes wait for the rest of a sequence that may never come
  // (a lone ESC, say): the caller should call Flush after a short wait. Not
  // set inside a bracketed paste, which only its end marker finishes.
  bool Pending() const;
  // The wait is over: kept bytes are decoded as they are (a lone ESC becomes
  // the esc key, ESC + "[" becomes alt+[).
  void Flush(std::vector<Msg>& out);

 private:
  void Decode(bool final, std::vector<Msg>& out);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace corvale::tui
