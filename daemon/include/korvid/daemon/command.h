#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include "korvid/common/types.h"

namespace korvid::daemon {

/// Runs args[0] (found through PATH) with the other arguments, without a
/// shell, feeding `input` on standard input. On a failure to start or a
/// non-zero exit the error is "ARGS: FAILURE: OUTPUT": the arguments joined by
/// blanks, "exit status N" (or the start failure), and the trimmed combined
/// standard output and standard error.
/// A program still running after `timeout` is killed and reported as failed
/// ("timed out after 10s"), so a hung helper never holds the state lock.
Result<void> runFor(std::string_view input, const std::vector<std::string>& args, std::chrono::milliseconds timeout);

/// How long `ip` and `nft` may take; a healthy one needs milliseconds.
inline constexpr std::chrono::milliseconds kCommandTimeout{10000};

/// `run` with kCommandTimeout.
inline Result<void> run(std::string_view input, const std::vector<std::string>& args) {
  return runFor(input, args, kCommandTimeout);
}

}  // namespace korvid::daemon
