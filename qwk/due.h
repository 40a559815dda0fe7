// What the export sends, defined once: a message entered here that is
// neither sent nor scanned; sending marks it both.
#pragma once

#include <cstdint>

#include "msgbase/msgapi.h"

namespace tobrane {

constexpr uint32_t EXPORTED = ATTR_SENT | ATTR_SCANNED;

inline bool is_due(uint32_t attr) { return (attr & ATTR_LOCAL) != 0 && (attr & EXPORTED) == 0; }

// Marks a due message sent and scanned, unless it stopped being due.
inline StatusCode mark_exported(MessageHandle& message) { return mark_message(message, EXPORTED, ATTR_LOCAL, EXPORTED); }

}  // namespace tobrane
