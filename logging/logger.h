#pragma once
// The standard logger: lines on standard error, each headed by the local date
// and time to the second, each sent in a single write so that lines from
// different threads never interleave.
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace vantrel {

// "YYYY/MM/DD HH:MM:SS " in local time, the message, and a newline unless
// the message already ends with one.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes the line for the current time to standard error in one write(2).
void logLine(std::string_view message);

// Logs the message and ends the process with status 1 at once: no clean-up
// runs and nothing else is flushed. A broken standard error ends the process
// by SIGPIPE instead, which is why SIGPIPE is never ignored.
[[noreturn]] void fatal(std::string_view message);

// A duration in its shortest unit form: "5ms", "1.5s", "2m0s", "1h0m0s",
// "500µs", "100ns", "0s"; negative durations get a leading '-'.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace vantrel
