// A failure as the player reads it: what happened in a Russian sentence,
// what to do about it, and the technical text (URL, status, the library's
// words) kept below as details.
#pragma once

#include <exception>
#include <string>

namespace lumvale {

struct FailureReport {
    std::string reason;      // one Russian sentence: what went wrong; empty when the details are one
    std::string advice;      // what the player can do now
    std::string details;     // the full technical text; empty when the reason says it all
    bool can_retry = false;  // trying again can help (after the advice)
};

// The report for a failure of the check, the update or a service.
FailureReport describe_failure(const std::exception& error);

// The whole report as one text (reason, details, advice), for a log line or
// a service's standard error.
std::string failure_text(const FailureReport& report);

}  // namespace lumvale
