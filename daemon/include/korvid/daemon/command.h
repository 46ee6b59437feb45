#pragma once

#include "korvid/engine/expected.h"
#include <string>
#include <string_view>
#include <vector>

namespace korvid::daemon {

/// Runs args[0] (found through PATH) with the other arguments, without a
/// shell, feeding `input` on standard input. On a failure to start or a
/// non-zero exit the error is "ARGS: FAILURE: OUTPUT": the arguments joined by
/// blanks, "exit status N" (or the start failure), and the trimmed combined
/// standard output and standard error.
std::expected<void, std::string> run(std::string_view input, const std::vector<std::string>& args);

}  // namespace korvid::daemon
