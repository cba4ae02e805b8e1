// Failure types shared by every layer. Messages are the Russian text the
// user sees; the role at the top decides how to show them.
#pragma once

#include <stdexcept>
#include <string>

namespace lumvale {

// A plain failure with a message.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The user cancelled; carries no message of its own.
class UpdateCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "UpdateCancelled"; }
};

// The text a player is shown for `error`: always Russian. The program's own
// failures (Error) keep their message; one of the C++ library's (a file-system
// or system error, memory) gets a Russian sentence, with the system's own
// description after a colon.
std::string error_text(const std::exception& error);

}  // namespace lumvale
