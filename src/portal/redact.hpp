#pragma once
// Texts that leave the bench (replies to the portal, status reports, notices)
// are often cut from a tool's output or a transcript and can hold
// credentials. Redact runs them through one fixed, ordered table of patterns
// that replaces each credential with "[redacted]"; Plain turns terminal
// output into plain text of bounded length.
//
// None of them keeps state; they may run on any number of threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace trelvik::portal {

// The text with every credential the table knows replaced by "[redacted]",
// the table's entries applied in order, each to the result of the one before.
// A private-key block runs from its begin marker through its end marker, or
// through the end of the text when the end marker is missing. An end marker
// with no begin marker of its own (none since the last block closed) tells
// a text read from inside a block, such as the tail of a key file printed
// after a whole key: it goes from the end of the last block, or from the
// start of the text, through that marker. The markers are found also when
// control sequences as JSON writes them ("\u001b[1m") lie inside them.
// Invalid UTF-8 comes back repaired (each bad byte as U+FFFD), so that a
// stray byte cannot hide the credential around it from the patterns.
std::string Redact(std::string_view text);

// Where texts read from the middle of a log begin: outside any key block,
// or inside one whose begin marker lies before what was read (StartAfter
// tells which). Texts that begin inside a block are redacted from their
// start as the rest of that block.
enum class Start { kOutsideKeyBlock, kInsideKeyBlock };

// Where the texts that follow `before` in a log begin: inside a key block
// when the last key marker of `before` is a begin marker. `before` are the
// texts before them as RedactPieces would be given them (read, made plain,
// in the log's order), so that a marker counts here exactly when it would
// count among the texts after.
Start StartAfter(const std::vector<std::string>& before);

// The texts of one log (its messages, blocks or parts, in the order they
// were written), each redacted as by Redact, except that key blocks are
// found across them as in one text: a block begun in one text runs on
// through the texts after it to its end marker, and an end marker with no
// begin marker of its own reaches back through the texts before it. Each
// text a block touches keeps "[redacted]" where its part of the block was;
// one that lies wholly inside a block becomes "[redacted]". With `start`
// inside a key block, the block is open from the first text's start. The
// answer has one text for each given text, which are not changed.
std::vector<std::string> RedactPieces(const std::vector<std::string>& pieces,
                                      Start start = Start::kOutsideKeyBlock);

// The lines redacted as one text (so that a key block across lines goes
// whole), beginning where `start` says as RedactPieces does, and cut into
// lines again: a block becomes one "[redacted]" line, so the answer can be
// shorter than the given lines, which are not changed.
std::vector<std::string> RedactAll(const std::vector<std::string>& lines, Start start = Start::kOutsideKeyBlock);

// A limit for Plain and the two below that clips nothing.
inline constexpr size_t kNoClip = static_cast<size_t>(-1);

// The text made plain, redacted, and only then clipped to `limit`
// characters with "…": clipped first, the text could keep the head of a
// credential too short for the table to know it.
std::string PlainRedacted(std::string_view text, size_t limit);

// The lines made plain, redacted as one text (RedactAll) and only then each
// clipped to `limit` characters. A text that is cut to its last lines goes
// through this whole before the cut, so that a key block whose begin marker
// lies above the cut is still recognised; a block becomes one "[redacted]"
// line.
std::vector<std::string> PlainRedactedLines(const std::vector<std::string>& lines, size_t limit,
                                            Start start = Start::kOutsideKeyBlock);

// The text without terminal control sequences, operating-system commands and
// carriage returns, without trailing blanks and tabs, and, when more than
// `limit` characters (code points) remain, its first `limit` characters
// followed by "…".
std::string Plain(std::string_view text, size_t limit);

}  // namespace trelvik::portal
