// Translations: selects the language of the process, binds the text domain "korvane" to the
// first directory that holds one of its catalogues, and looks messages up. Every text shown to
// a user passes through tr(): catalogue lookup first, then the named {placeholders} filled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/language.h"

namespace korvane {

// Sets the whole locale from the environment, then binds the text domain. Run first.
void init_default_language();
// Applies the language setting (LANGUAGE and the message category), then binds the domain.
// It changes the environment and the locale, which no other thread may be reading: call it
// once at start-up, before the first thread starts.
void apply_language(Language language);
void bind_text_domain();
// Whether D/{de,en,fr,it}/LC_MESSAGES/korvane.mo has at least one regular file.
bool locale_dir_has_catalog(const std::string& directory);
// Whether `bytes` is a GNU message catalogue that the C library may be given. Its reader trusts
// every offset, length and hash entry in the file: a damaged catalogue would make it read
// outside the file or probe the hash table for ever. Sound: revision 0, both string tables,
// every string and the hash table inside the file, each string followed by its NUL, and a hash
// table (when there is one) of prime size, with a free slot and only valid string numbers.
bool is_sound_catalog(std::string_view bytes);
// The directory bind_text_domain chooses, for diagnostics and tests: the first candidate with
// a catalogue and no damaged one (logged as a warning and passed over).
std::string chosen_locale_dir();

using TrArgs = std::vector<std::pair<std::string, std::string>>;
std::string tr(const char* message_id, const TrArgs& args = {});

}  // namespace korvane
