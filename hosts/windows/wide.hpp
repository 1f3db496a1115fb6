// UTF-8 inside the program, UTF-16 at the Windows API.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vardo::native::windows {

// UTF-16 of UTF-8 text; ill-formed bytes become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The program's arguments as UTF-8 (main's argv is in the ANSI code page).
std::vector<std::string> utf8_arguments();

// The system's text for a Windows error code (WinHTTP's own codes included),
// followed by the code, as "text (error N)".
std::string error_text(DWORD code);

// std::system_error for a Windows error code, with `what` in front.
[[noreturn]] void throw_error(DWORD code, const std::string& what);

}  // namespace vardo::native::windows
