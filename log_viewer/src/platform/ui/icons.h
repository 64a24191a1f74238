// Glyphs of the Phosphor icon font (regular and filled share code points), as UTF-8 text.
#pragma once

namespace icons {

inline constexpr const char* arrows_clockwise = "\xee\x82\x94";       // U+E094 refresh
inline constexpr const char* x = "\xee\x93\xb6";                      // U+E4F6 tab close
inline constexpr const char* crosshair_simple = "\xee\x87\x98";       // U+E1D8 show in log
inline constexpr const char* gear = "\xee\x89\xb0";                   // U+E270 select columns
inline constexpr const char* chart_bar = "\xee\x85\x90";              // U+E150 toggle timeline
inline constexpr const char* floppy_disk = "\xee\x89\x88";            // U+E248 save log
inline constexpr const char* broom = "\xee\xb1\x94";                  // U+EC54 clear log data
inline constexpr const char* arrow_fat_down = "\xee\x94\x98";         // U+E518 scroll to bottom
inline constexpr const char* magnifying_glass = "\xee\x8c\x8c";       // U+E30C search
inline constexpr const char* text_aa = "\xee\x9b\xae";                // U+E6EE case insensitive
inline constexpr const char* asterisk = "\xee\x82\xaa";               // U+E0AA regex search
inline constexpr const char* x_circle = "\xee\x93\xb8";               // U+E4F8 remove search
inline constexpr const char* magnifying_glass_plus = "\xee\x8c\x90";  // U+E310 add to saved searches
inline constexpr const char* pencil = "\xee\x8e\xae";                 // U+E3AE edit / save
inline constexpr const char* star = "\xee\x91\xaa";                   // U+E46A default search (both fonts)
inline constexpr const char* trash_simple = "\xee\x92\xa8";           // U+E4A8 delete saved search
inline constexpr const char* copy = "\xee\x87\x8a";                   // U+E1CA copy to clipboard
inline constexpr const char* dots_six_vertical = "\xee\xab\xa2";      // U+EAE2 drag handle
inline constexpr const char* info = "\xee\x8b\x8e";                   // U+E2CE column not in files
inline constexpr const char* check_circle = "\xee\x86\x84";           // U+E184 column in all logs
inline constexpr const char* tray = "\xee\x92\xaa";                   // U+E4AA load previous logs

}  // namespace icons
