// The language rule shared by FormatMessageW, LoadStringW and the module
// resource lookups. Private to the platform library.
#pragma once

#include <vector>

#include "platform/messages.h"

namespace platform::language {

// The exact languages tried first for a language id of 0, in order and
// without repeats: thread UI, thread locale, user UI, user, system.
std::vector<LANGID> PreferredLanguages();

// A non-zero language id as the language it stands for (LANG_USER_DEFAULT and
// LANG_SYSTEM_DEFAULT name the defaults; everything else stands for itself).
LANGID ResolveExact(LANGID lang);

// Picks one of `count` candidate languages by the rule in messages.h.
// lang 0 applies the whole rule; otherwise only an exact match (after
// ResolveExact) counts. Returns the index, or -1 when nothing matches.
int Choose(const LANGID* candidates, size_t count, LANGID lang);

}  // namespace platform::language
