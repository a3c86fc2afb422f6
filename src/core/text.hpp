#pragma once
// Text helpers shared by every package: trimming, ASCII case, Unicode case
// folding and widths (utf8proc), and UTF-8 repair.

#include <string>
#include <string_view>
#include <vector>

namespace trelvik::core {

// The value of an environment variable, read at the call; "" when unset.
std::string Getenv(const char* name);

// White space as the file formats mean it: blank, tab, CR, LF, VT, FF.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cut);
std::string_view TrimRight(std::string_view s, std::string_view cut);
std::string_view Trim(std::string_view s, std::string_view cut);
bool StartsWithFold(std::string_view s, std::string_view prefix);  // ASCII case only

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Unicode simple case folding of valid UTF-8 (invalid bytes pass through).
std::string Fold(std::string_view s);
// Equality under Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Unicode lower-casing (not folding).
std::string Lower(std::string_view s);

// Every "\r\n" turned into "\n" (a lone "\r" stays).
std::string CrLfToLf(std::string_view s);
// The words joined with `sep` between them.
std::string JoinWords(const std::vector<std::string>& words, std::string_view sep = " ");

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Lines split at "\n" with a trailing "\r" removed; a final empty line after
// the last "\n" is not returned.
std::vector<std::string_view> Lines(std::string_view s);

bool ValidUtf8(std::string_view s);
// Appends code point `r` as UTF-8 (a surrogate or a value past U+10FFFF as
// U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Replaces each invalid byte sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first `n` code points.
std::string_view FirstRunes(std::string_view s, size_t n);
// The text in double quotes with Go-style escapes ("a\tb" for a tab), as
// error messages quote a word the person typed.
std::string Quote(std::string_view s);
// `word` in POSIX single quotes, each single quote inside as '\'', so a
// shell reads it back as exactly one word whatever it holds.
std::string ShellQuote(std::string_view word);
// A shell command line running `program` with `args`, every word quoted.
std::string ShellLine(std::string_view program, const std::vector<std::string>& args);
// A word of a command line shown for a person to paste: as it is when a
// shell reads it back unchanged (letters, digits and @%+=:,./_-), else in
// single quotes as ShellQuote writes it.
std::string PasteWord(std::string_view word);
// The words joined by single blanks, each as PasteWord writes it.
std::string PasteLine(const std::vector<std::string>& words);
// Terminal columns of the text: wide characters count 2, combining marks 0.
size_t DisplayWidth(std::string_view s);

}  // namespace trelvik::core
