#include "hosts/windows/wide.hpp"

#include <shellapi.h>

namespace vardo::native::windows {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(words[i]));
  ::LocalFree(words);
  return out;
}

namespace {

// WinHTTP's own codes, where the system has no text for them (Wine).
const char* winhttp_text(DWORD code) {
  switch (code) {
    case 12002: return "the operation timed out";
    case 12005: return "the URL is invalid";
    case 12007: return "the server name cannot be resolved";
    case 12017: return "the operation was cancelled";
    case 12029: return "cannot connect to the server";
    case 12030: return "the connection was ended";
    case 12037: return "the server's certificate is outside its validity dates";
    case 12038: return "the server's certificate names another host";
    case 12045: return "the server's certificate is not signed by a trusted CA";
    case 12152: return "the server's answer is not valid HTTP";
    case 12157: return "the secure channel failed (TLS)";
    case 12175: return "the server's certificate is refused (TLS)";
    default: return nullptr;
  }
}

}  // namespace

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // WinHTTP's codes (12000 and up) are described by winhttp.dll.
  HMODULE winhttp = code >= 12000 && code < 13000 ? ::GetModuleHandleW(L"winhttp.dll") : nullptr;
  if (winhttp != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = ::FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = winhttp_text(code) != nullptr ? winhttp_text(code) : "Windows error";
  return text + " (error " + std::to_string(code) + ")";
}

void throw_error(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what + ": " + error_text(code));
}

}  // namespace vardo::native::windows
