#pragma once
// Sending the queued session moments, with what the state record does not
// carry (the project and the session's summary), and the session documents
// (the brief and, for a finished session, its Result) when their text
// changed since last sent. Sent markers on disk remember what the portal has.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "context/context.hpp"
#include "portal/link.hpp"
#include "portal/outbox.hpp"
#include "projects/context.hpp"

namespace trelvik::portal {

// Events go in requests of at most this many.
inline constexpr size_t kBatch = 50;

// The bench's sessions as one cycle of the link process sees them.
struct View {
  std::shared_ptr<benchfile::Config> b;
  std::shared_ptr<const projects::Context> ctx;
  board::Board bd;
  std::map<std::string, std::string> ids;  // project name -> project id

  // The board session of exactly `name`, else one equal but for case; null.
  board::SessionPtr Session(std::string_view name) const;
  // The id of the project named `name`.
  std::string ProjectID(std::string_view name) const;
};

// Loads the view: BENCH.md again, the projects view and the board with its
// rows' states worked out, which judges ages and staleness by `clock`.
Result<View> Load(const Link& link, const context::Clock& clock);

// The way the sender gets the cycle's view; null when there is none.
using ViewSource = std::function<const View*()>;

// Sends the outbox in batches. A batch the portal refuses with 400 is
// dropped; any other failure stops the send and leaves the rest queued.
LinkResult<void> Flush(const Link& link, const ViewSource& view);

// Fills an event's project fields and summary from the view.
void Enrich(const Link& link, const View* view, Event& e);

// Sends the changed documents of the sessions of one accepted batch.
void Documents(const Link& link, const View* view, std::span<const Event> batch);

// A session's Result section as found on its repository's main branch.
std::string ResultSection(const board::Session& s);

// The sent marker of `key` and `kind`.
std::string SentPath(const std::string& coding_folder, std::string_view key, std::string_view kind);
bool WasSent(const std::string& coding_folder, std::string_view key, std::string_view kind, std::string_view digest);
void MarkSent(const std::string& coding_folder, std::string_view key, std::string_view kind, std::string_view digest);
void ForgetSent(const std::string& coding_folder, std::string_view key, std::string_view kind);

// Whether `name` may go into a path or an address: a letter or digit, then
// up to 99 letters, digits, "_", "." or "-".
bool SessionNameOK(std::string_view name);

namespace detail {
// The Result section of a brief's text: from the first "## Result" that
// begins the text or a line, to the end, trimmed, with a line feed.
std::string ResultOf(std::string_view text);
}  // namespace detail

}  // namespace trelvik::portal
