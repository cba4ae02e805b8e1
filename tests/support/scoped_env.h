// Sets (or unsets) an environment variable for a scope and restores it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace lumvale::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), previous_(get_env(name_)) {
        set_env(name_, value);
    }
    ~ScopedEnv() { set_env(name_, previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace lumvale::test
