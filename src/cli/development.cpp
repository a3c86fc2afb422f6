/*
 * Carries out the `development` subcommand: it lowercases the first word, parses the remaining
 * words as switches, finds the bench and reads the development settings from its coding folder. It
 * then hands off to status, setup, link, signin or signout. An empty word means status, and an
 * unknown word prints the short usage and answers kExitUsage. Every handler reports its own
 * failure as one line on ctx.out and answers kExitFailure.
 */
#include "cli/development.hpp"

#include <chrono>
#include <memory>
#include <ostream>

#include "benchfile/layout.hpp"
#include "cli/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/tray.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "devwork/client.hpp"
#include "devwork/journal.hpp"
#include "devwork/link.hpp"
#include "effects/agents.hpp"
#include "identity/identity.hpp"
#include "identity/store.hpp"
#include "portal/key.hpp"
#include "tray/controller.hpp"
#include "tray/link.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {
namespace {

// Passed to Login as the longest wait for the browser sign-in to finish.
constexpr auto kSignInLimit = std::chrono::minutes(5);

// Empty settings are shown as "(none)" rather than a blank column.
std::string OrNone(const std::string& s) { return s.empty() ? std::string("(none)") : s; }

int status(const context::Context& ctx, const devwork::Config& cfg, const std::string& coding) {
  ctx.out << "Origin:          " << OrNone(cfg.Origin) << "\n";
  ctx.out << "Registered:      ";
  if (cfg.Registered()) {
    ctx.out << "yes, epoch " << cfg.RegistrationEpoch << ", owner " << cfg.OwnerID << ", organization "
            << cfg.OrganizationID << "\n";
  } else {
    ctx.out << "no\n";
  }
  ctx.out << "Microsoft:       " << OrNone(cfg.MicrosoftClientID) << "\n";
  // One line per journal in the coding folder, as devwork::Journals returns them.
  for (const devwork::Journal& j : devwork::Journals(coding)) {
    ctx.out << "Execution " << j.ExecutionID << "  " << j.Session << "  " << j.Phase << "  server " << j.ServerState
            << "  " << j.StopReason << "\n";
  }
  return kExitOK;
}

// cfg is a copy, so it can be changed freely and is only stored by WriteConfig.
int setup(const context::Context& ctx, devwork::Config cfg, const std::string& coding, const flags& f) {
  if (f.has("origin")) {
    auto origin = devwork::PinOrigin(f.val("origin"));
    if (!origin) {
      ctx.out << origin.error().message << "\n";
      return kExitFailure;
    }
    // Pinning the same origin again keeps the registration as it was.
    if (*origin != cfg.Origin) {
      // Another platform: the registration and enrolment reference belong to
      // the old one; the link page and the Microsoft settings stay.
      devwork::Config fresh;
      fresh.Origin = *origin;
      fresh.LinkPage = cfg.LinkPage;
      fresh.MicrosoftClientID = cfg.MicrosoftClientID;
      fresh.MicrosoftTenant = cfg.MicrosoftTenant;
      cfg = std::move(fresh);
    }
  }
  // Maps each switch name to the settings field it sets, so one loop handles them all.
  const std::pair<const char*, std::string devwork::Config::*> fields[] = {
      {"enrollmentref", &devwork::Config::EnrollmentRef},
      {"linkpage", &devwork::Config::LinkPage},
      {"microsoftclientid", &devwork::Config::MicrosoftClientID},
      {"microsofttenant", &devwork::Config::MicrosoftTenant},
  };
  for (const auto& [key, field] : fields) {
    // Only switches that are present change a field; a present but blank value clears it, and
    // spaces are trimmed, so "  x " becomes "x".
    if (f.has(key)) cfg.*field = std::string(core::TrimSpace(f.val(key)));
  }
  if (auto written = devwork::WriteConfig(coding, cfg); !written) {
    ctx.out << written.error().message << "\n";
    return kExitFailure;
  }
  // The path is printed only after a successful write.
  ctx.out << "wrote " << benchfile::Layout(coding).DevelopmentConfig() << "\n";
  return kExitOK;
}

// Registers the bench under the link id the person got from Quenlo: the
// word after `link`, or a line typed at the prompt.
int link(const context::Context& ctx, const devwork::Config& cfg, const FoundBench& bench, const flags& f) {
  const std::string& coding = bench.Config->DevRoot;
  // Linking needs the bench's enrolled key; without it nothing is sent.
  auto key = portal::EnrolledKey(coding);
  if (!key) {
    ctx.out << key.error().message << "\n";
    return kExitFailure;
  }
  auto client = devwork::NewClient(cfg.Origin, *key);
  if (!client) {
    ctx.out << client.error().message << "\n";
    return kExitFailure;
  }
  // With no enrollment reference set, the bench id stands in for it.
  const std::string ref = cfg.EnrollmentRef.empty() ? key->ID : cfg.EnrollmentRef;
  ctx.out << "This bench:      " << bench.Config->Name << "\n";
  ctx.out << "Bench id:        " << key->ID << "\n";
  ctx.out << "Enrollment ref:  " << ref << "\n";
  if (!cfg.LinkPage.empty()) {
    ctx.out << "Confirm the link in your Quenlo session: " << cfg.LinkPage << "\n";
    (void)effects::OpenFile(tray::LinkPageURL(cfg.LinkPage, key->ID, ref));
  }
  std::string link_id;
  if (!f.pos.empty()) {
    link_id = f.pos.front();
  } else {
    ctx.out << "Link id from Quenlo: " << std::flush;
    // If nothing can be read, the link id is empty and is still sent to Register.
    link_id = std::string(core::TrimSpace(ui::ReadAnswer(ctx.out).value_or("")));
  }
  auto [linked, failure] = devwork::Register(coding, *client, key->ID, bench.Config->Name, link_id);
  if (failure) {
    ctx.out << "not linked: " << failure->message << "\n";
    return kExitFailure;
  }
  ctx.out << "Linked: registration " << linked.RegistrationEpoch << ", owner " << linked.OwnerID << ", organization "
          << linked.OrganizationID << ".\n";
  return kExitOK;
}

// The sign-in of this bench as the settings describe it, over `store`.
identity::Provider providerFor(const devwork::Config& cfg, identity::Store* store) {
  identity::Provider p;
  p.Tenant = cfg.MicrosoftTenant;
  p.ClientID = cfg.MicrosoftClientID;
  // The provider keeps only the raw pointer, so the caller's store must outlive it.
  p.store = store;
  return p;
}

int signin(const context::Context& ctx, const devwork::Config& cfg, const std::string& coding) {
  auto store = identity::NewOSStore();
  if (!store) {
    ctx.out << store.error().message << "\n";
    return kExitFailure;
  }
  const identity::Provider p = providerFor(cfg, store->get());
  // Login calls this opener with each URL it needs shown in the browser.
  tray::MacOpener opener(core::SelfForChildren(), coding);
  identity::Outcome got = p.Login([&](const std::string& url) { return opener.Browser(url); }, kSignInLimit);
  if (!got.status) {
    ctx.out << got.status.error().message << "\n";
    return kExitFailure;
  }
  ctx.out << "Signed in as " << got.session->Name << " (" << got.session->Username << ").\n";
  return kExitOK;
}

int signout(const context::Context& ctx) {
  auto store = identity::NewOSStore();
  if (!store) {
    ctx.out << store.error().message << "\n";
    return kExitFailure;
  }
  // Signing out removes the stored session and needs no settings.
  if (auto removed = (*store)->Delete(); !removed) {
    ctx.out << removed.error().message << "\n";
    return kExitFailure;
  }
  ctx.out << "Signed out on this bench.\n";
  return kExitOK;
}

}  // namespace

int developmentCommand(const context::Context& ctx, std::span<const std::string> words) {
  // Lowercasing lets "Status" or "LINK" pick the same handler.
  const std::string word = words.empty() ? std::string() : core::AsciiLower(words.front());
  const flags f = parse(words.empty() ? words : words.subspan(1));
  Result<FoundBench> bench = benchFor(f);
  if (!bench) {
    ctx.out << "development: " << bench.error().message << "\n";
    return kExitFailure;
  }
  const std::string coding = bench->Config->DevRoot;
  // The settings are read before dispatch, even for signout, which does not use them.
  const devwork::Config cfg = devwork::ReadConfig(coding);
  if (word.empty() || word == "status") return status(ctx, cfg, coding);
  if (word == "setup") return setup(ctx, cfg, coding, f);
  if (word == "signin") return signin(ctx, cfg, coding);
  if (word == "signout") return signout(ctx);
  if (word == "link") return link(ctx, cfg, *bench, f);
  ctx.out << "trelvik development setup|link|status|signin|signout\n";
  return kExitUsage;
}

}  // namespace trelvik::cli::detail
