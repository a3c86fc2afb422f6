#include "ui/pager.hpp"

#include <algorithm>
#include <sstream>

#include "core/text.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::ui {
namespace {

constexpr std::string_view kPrompt = "-- more --";
// Carriage return, blanks over the prompt, carriage return.
constexpr std::string_view kEraser = "\r          \r";

// What the pager knows of one captured line.
struct LineFacts {
  long long height = 1;  // terminal rows it takes
  bool heading = false;  // painted blue during the render
  bool blank = false;    // nothing visible but white space
};

LineFacts Measure(const std::string& line, const std::set<std::string>& headings, int columns) {
  const std::string visible = Visible(line);
  const std::string_view trimmed = core::TrimSpace(visible);
  LineFacts facts;
  const long long chars = static_cast<long long>(core::RuneCount(visible));
  if (columns > 0 && chars > 0) facts.height = std::max(1LL, (chars + columns - 1) / columns);
  facts.blank = trimmed.empty();
  facts.heading = !trimmed.empty() && headings.contains(std::string(trimmed));
  return facts;
}

bool Advances(const std::string& key) { return key == "Space" || key == "Enter" || key == " "; }

// Waits at the prompt for an advancing key. False when the keys ran out.
bool WaitForNextPage() {
  for (;;) {
    const std::optional<std::string> key = ReadKey();
    const bool advances = key && Advances(*key);
    if (FixtureConsole()) FixtureRecord("pager", !key ? "no key left" : *key + (advances ? " next" : " ignored"));
    if (!key) return false;
    if (advances) return true;
  }
}

// Puts Out back and ends heading recording when a capture ends, on every
// path out of the render.
class Capture {
 public:
  explicit Capture(std::ostream* buffer) : saved_(SetOut(buffer)) { detail::beginBlueTexts(); }
  ~Capture() {
    SetOut(saved_);
    (void)detail::takeBlueTexts();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::ostream& saved() const { return *saved_; }

 private:
  std::ostream* saved_;
};

}  // namespace

namespace detail {

std::vector<std::string> capturedLines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  for (std::string_view piece : core::Split(text, '\n')) lines.emplace_back(piece);
  return lines;
}

void writePaged(std::ostream& out, const std::vector<std::string>& lines, const std::set<std::string>& headings,
                int rows, int columns, int keep_free) {
  std::vector<LineFacts> facts;
  facts.reserve(lines.size());
  long long total = 0;
  for (const auto& line : lines) {
    facts.push_back(Measure(line, headings, columns));
    total += facts.back().height;
  }

  if (rows >= total + keep_free) {
    for (const auto& line : lines) out << line << '\n';
    out.flush();
    return;
  }

  const long long page_rows = static_cast<long long>(rows) - 2;  // room for the prompt
  size_t next = 0;
  while (next < lines.size()) {
    // Fill the page: its first line always, then each line that still fits.
    const size_t first = next;
    size_t end = first + 1;
    long long taken = facts[first].height;
    while (end < lines.size() && taken + facts[end].height <= page_rows) taken += facts[end++].height;

    // A heading at the foot of a page goes to the next page together with
    // the blank lines just above it; the page keeps at least its first line.
    if (end < lines.size()) {
      size_t cut = end;
      bool heading_seen = false;
      while (cut - 1 > first && (facts[cut - 1].heading || facts[cut - 1].blank)) {
        heading_seen = heading_seen || facts[cut - 1].heading;
        --cut;
      }
      if (heading_seen) end = cut;
    }

    for (size_t i = first; i < end; ++i) out << lines[i] << '\n';
    next = end;
    if (next >= lines.size()) break;

    out << kPrompt;
    out.flush();
    if (!WaitForNextPage()) {
      out << '\n';
      break;
    }
    out << kEraser;
  }
  out.flush();
}

}  // namespace detail

void Paged(const std::function<void()>& render) {
  const std::optional<ConsoleSize> size = Size();
  // A size of 0 rows or columns (only a fixture can give one) has no pages.
  if (!size || !Interactive() || size->Rows <= 0 || size->Columns <= 0) {
    render();
    return;
  }

  std::ostringstream buffer;
  std::set<std::string> headings;
  std::ostream* target = nullptr;
  {
    Capture capture(&buffer);
    target = &capture.saved();
    render();
    headings = detail::takeBlueTexts();
  }
  detail::writePaged(*target, detail::capturedLines(buffer.view()), headings, size->Rows, size->Columns, 1);
}

}  // namespace trelvik::ui
