#pragma once

// std::expected. The clang-14 fuzz build cannot compile libstdc++ 12's
// <expected>; there the build force-includes a stand-in
// (cmake/compat/expected_shim.h) before any file, so this include suffices.
#include <expected>
