#pragma once

#include <optional>
#include <string>

namespace noctivox {

/// Why the recording at `file` cannot be read or loaded, in words for a message: no such file,
/// a folder, unreadable, a format the reader does not understand, samples it does not support,
/// or more samples than memory holds. Absent when none of these is the case.
std::optional<std::string> recordingProblem(const std::string& file);

/// Why loading the recording at `file` failed: recordingProblem, or else a read error or a lack
/// of memory while loading (the reason the header alone cannot tell).
std::string describeRecordingProblem(const std::string& file);

/// Why the recording at `file` gives no calls because it is no usable recording: its
/// recordingProblem, or that it holds no samples at all. Absent for a recording that can be
/// searched (whether or not it has calls).
std::optional<std::string> unusableRecordingProblem(const std::string& file);

}  // namespace noctivox
