// Broken invariants end the process: they are never turned into JavaScript
// errors, because nothing sound can be handed back once one is seen.
#pragma once

#include <source_location>
#include <string_view>

namespace kesta::binding {

[[noreturn]] void fault(std::string_view what,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace kesta::binding
