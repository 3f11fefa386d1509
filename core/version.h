#pragma once

namespace qelmor {

// The one place the version lives: engine status, banner, report, --version and the updater.
inline constexpr char kVersion[] = "0.2.3";

} // namespace qelmor
