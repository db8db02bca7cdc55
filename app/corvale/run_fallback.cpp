// Stand-in for the interface while its library is not part of the build.
#include "ui/run.h"

namespace corvale::ui {

Status Run(const RunOptions&) {
  return Error("interface not built");
}

}  // namespace corvale::ui
