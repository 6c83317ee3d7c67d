// The session cookie of a request's "Cookie" header, as the web server's authentication module
// reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest cookie header and longest decoded value the module keeps.
constexpr size_t AUTHCOOKIE_TEXT_MAX = 131071;
// Longest configured cookie name.
constexpr size_t AUTHCOOKIE_NAME_MAX = 31;

// Decodes %XX escapes in place (a '+' stays, as in a path). An escape that is not two hexadecimal
// digits, and an escaped NUL, are kept as they were written, so the value never holds a NUL.
void AuthCookie_UrlDecode(std::string* text);

// Looks for the cookie `name` in the header text: the first cookie of exactly that name (blanks
// between the name and '=' allowed) gives its value, up to the next ';', URL-decoded. A longer
// name that ends with `name` ("xsessionid" for "sessionid") is another cookie. Each place the name
// was found is passed to `seen` (for the module's diagnostics) when it is set. 1 with *value set,
// or 0 when there is no such cookie.
int AuthCookie_Find(std::string_view header, std::string_view name, std::string* value,
                    void (*seen)(void* ctx, std::string_view at) = nullptr, void* ctx = nullptr);
