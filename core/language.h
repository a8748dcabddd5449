// The language setting of the appearance settings: which catalogue texts a program shows.
#pragma once

namespace korvane {

enum class Language { system, german, english, french, italian };

}  // namespace korvane
