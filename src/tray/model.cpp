/*
 * Builds the texts of the tray: a white-space collapsing clipper, the tooltip and the full list of
 * menu rows. Tooltip and Model read the controller's identity state, session, availability and
 * remote status under mu_. Model first asks p_.Remote and p_.Startup for their state before taking
 * that lock, so those calls run without it. The rows go from information rows, through one toggle
 * and the sign-in actions, to the fixed launcher, logs, startup and quit rows, with separators
 * between the groups.
 */
#include "tray/model.hpp"

#include "core/text.hpp"
#include "tray/controller.hpp"

namespace trelvik::tray {
namespace {

// Byte cap on the tooltip; resize cuts by bytes, not by characters.
constexpr std::size_t kTooltipMax = 127;

// The person's display name.
std::string who(const std::optional<Session>& s) {
  // Both name and username set and different gives "Name (user)". Otherwise the username wins when
  // set, and the name is used only when the username is empty.
  if (!s) return "someone";
  if (!s->Name.empty() && !s->Username.empty() && s->Name != s->Username) return s->Name + " (" + s->Username + ")";
  return s->Username.empty() ? s->Name : s->Username;
}

std::string shownPresence(const std::string& presence) {
  if (presence == "signed_out") return "signed out";
  // An empty presence is shown as "not reached".
  if (presence.empty()) return "not reached";
  return presence;
}

// Information rows carry kInfo and are disabled, so the app cannot pick them.
Item info(std::string label) { return {.ID = kInfo, .Label = std::move(label), .Disabled = true}; }
Item separator() { return {.Separator = true}; }

}  // namespace

std::string Clip(std::string_view text, std::size_t n) {
  // Unicode white space: ASCII white space, NEL, NBSP and the separators
  // of the U+2000 block, U+1680, U+2028/9, U+202F, U+205F and U+3000.
  std::string collapsed;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
    word.clear();
  };
  // The text is first made into valid UTF-8, so the lead byte is enough to size each character;
  // the clamp on the next line keeps a sequence from running past the end.
  const std::string valid = core::ToValidUtf8(text);
  for (std::size_t i = 0; i < valid.size();) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, valid.size() - i);
    const std::string_view ch(valid.data() + i, len);
    bool space = false;
    if (len == 1) {
      // ASCII blank plus tab through carriage return (tab, line feed, vertical tab, form feed,
      // carriage return).
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      space = ch == "\u0085" || ch == "\u00a0" || ch == "\u1680" || ch == "\u2028" || ch == "\u2029" ||
              ch == "\u202f" || ch == "\u205f" || ch == "\u3000" ||
              (len == 3 && c == 0xE2 && static_cast<unsigned char>(ch[1]) == 0x80 &&
               static_cast<unsigned char>(ch[2]) <= 0x8A);
    }
    if (space) {
      flush();
    } else {
      word.append(ch);
    }
    i += len;
  }
  flush();
  // Length is counted in characters. With n = 5, "abcdefg" becomes "abcd…", five characters in
  // all.
  if (core::RuneCount(collapsed) <= n) return collapsed;
  return std::string(core::FirstRunes(collapsed, n - 1)) + "…";
}

std::string Controller::Tooltip() {
  std::lock_guard lock(mu_);
  std::string word;
  // States are checked in order. Signed-in and any unlisted state fall through to the p_.D check,
  // and only then does availability pick "available" or "paused".
  if (idState_ == "setup") {
    word = "sign-in not set up";
  } else if (idState_ == "signed_out" || idState_ == "revoked") {
    word = "signed out";
  } else if (idState_ == "offline") {
    word = "reconnecting";
  } else if (p_.D) {
    word = available_ ? "available" : "paused";
  } else {
    word = "signed in; remote work not set up";
  }
  std::string tip = "Trelvik - " + word;
  if (tip.size() > kTooltipMax) tip.resize(kTooltipMax);
  return tip;
}

std::vector<Item> Controller::Model() {
  // Without p_.Remote the settings are default-constructed.
  const RemoteSettings remote = p_.Remote ? p_.Remote(p_.DevRoot) : RemoteSettings{};
  const bool startup_on = p_.Startup && p_.Startup->Enabled();
  std::lock_guard lock(mu_);
  std::vector<Item> rows;
  const std::string name = p_.Bench && !p_.Bench->Name.empty() ? p_.Bench->Name : "this bench";
  rows.push_back(info("Trelvik on " + name));
  if (!localSummary_.empty()) rows.push_back(info(localSummary_));
  for (const std::string& line : local_) rows.push_back(info("  " + line));

  if (idState_ == "setup") {
    rows.push_back(info("Microsoft sign-in is not set up on this bench"));
  } else if (idState_ == "offline") {
    rows.push_back(info("Signed in as " + who(session_) + " - reconnecting"));
  } else if (idState_ == "revoked") {
    rows.push_back(info("Signed out: the sign-in was revoked or expired"));
  } else if (idState_ == "signed_in") {
    rows.push_back(info("Signed in as " + who(session_)));
  } else {
    rows.push_back(info("Not signed in"));
  }

  const bool linked = remote.SetUp && remote.Linked;
  if (!remote.SetUp) {
    rows.push_back(info("Remote work: not set up - sessions started here are not affected"));
  } else if (!linked) {
    rows.push_back(info("Remote work: not linked to Quenlo - nothing runs remotely until it is"));
  } else if (p_.D) {
    rows.push_back(info("Remote work: " + shownPresence(dstatus_.Presence)));
    if (!dstatus_.LastError.empty()) rows.push_back(info("  " + Clip(dstatus_.LastError, 70)));
    if (dstatus_.Running) rows.push_back(info("  Running: " + dstatus_.Running->Session + " (remote)"));
    for (const Execution& e : dstatus_.Open)
      rows.push_back(info("  Waiting on Quenlo: " + e.Session + " (" + e.Phase + ")"));
    for (const std::string& r : dstatus_.Refused) rows.push_back(info("  Not taken: " + Clip(r, 70)));
  }
  if (!note_.empty()) rows.push_back(info(Clip(note_, 80)));
  rows.push_back(separator());

  // Checked also needs can_offer, so an available_ left set is not shown ticked while the row
  // cannot be used.
  const bool can_offer = idState_ == "signed_in" && p_.D && linked;
  rows.push_back({.ID = kAvailable,
                  .Label = "Available for remote work",
                  .Checked = available_ && can_offer,
                  .Disabled = !can_offer});
  const bool running = dstatus_.Running.has_value();
  if (idState_ == "setup") {
    rows.push_back({.ID = kSignIn, .Label = "Sign in with Microsoft", .Disabled = true});
  } else if (idState_ == "offline") {
    rows.push_back({.ID = kReconnect, .Label = "Reconnect"});
    rows.push_back({.ID = kSignOut, .Label = "Sign out"});
  } else if (idState_ == "signed_in") {
    rows.push_back({.ID = kSignOut, .Label = running ? "Sign out (stops remote work)" : "Sign out"});
  } else {
    // In signed-out or unlisted states, sign-in is disabled while signingIn_ is set.
    rows.push_back({.ID = kSignIn, .Label = "Sign in with Microsoft", .Disabled = signingIn_});
  }
  // The link row appears only when remote work is set up but not yet linked.
  if (remote.SetUp && !linked) rows.push_back({.ID = kLink, .Label = "Link this bench to Quenlo..."});
  rows.push_back(separator());
  rows.push_back({.ID = kOpenLauncher, .Label = "Open launcher"});
  rows.push_back({.ID = kOpenLogs, .Label = "Open logs"});
  // The startup toggle appears only when p_.Startup exists; its tick is the Enabled() value read
  // before the lock.
  if (p_.Startup) rows.push_back({.ID = kStartAtSignIn, .Label = "Start when I sign in", .Checked = startup_on});
  rows.push_back(separator());
  rows.push_back({.ID = kQuit,
                  .Label = running ? "Quit (stops remote work; coding sessions keep running)"
                                   : "Quit (coding sessions keep running)"});
  return rows;
}

}  // namespace trelvik::tray
