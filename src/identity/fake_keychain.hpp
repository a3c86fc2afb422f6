#pragma once
// Tests only: a stand-in for the keychain tool `security` that keeps the
// one password in a 0600 file and handles exactly the three command lines
// the sealed store uses. Anything else fails with status 2, so a changed
// command line shows up as a failed test.

#include <sys/stat.h>

#include <string>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "effects/system_tools.hpp"
#include "effects/test_stubs.hpp"

namespace trelvik::identity::testing {

class FakeKeychain {
 public:
  // Puts the stand-in in place of `security` for as long as this lives.
  explicit FakeKeychain(const std::string& dir)
      : password_(core::Join(dir, "keychain.password")),
        locked_(core::Join(dir, "keychain.locked")),
        stub_(effects::stubs::MakeStub(dir, "security", Script())),
        scoped_(effects::SystemTool::kSecurity, stub_.path) {}

  // The stored password as the tool prints it (without its line end), or
  // none when the keychain holds no item.
  std::optional<std::string> Password() const {
    auto data = core::ReadFile(password_);
    if (!data) return std::nullopt;
    if (!data->empty() && data->back() == '\n') data->pop_back();
    return *data;
  }
  // Replaces the item's password as another program would.
  void SetPassword(const std::string& text) const {
    EXPECT_TRUE(core::ReplaceFile(password_, text + "\n", {.mode = 0600}).has_value());
  }
  // A locked keychain: additions are refused, lookups still answer.
  void Lock() const { EXPECT_TRUE(core::ReplaceFile(locked_, "").has_value()); }

  // Every run's arguments, in order.
  std::vector<std::vector<std::string>> Calls() const { return stub_.Calls(); }

 private:
  std::string Script() const {
    return "pw=" + core::ShellQuote(password_) + "\nlocked=" + core::ShellQuote(locked_) + "\n" +
           R"(svc=com.kelmora.trelvik.identity
case "$1" in
find-generic-password)
  [ "$2" = -a ] && [ "$4" = -s ] && [ "$5" = "$svc" ] && [ "$6" = -w ] || exit 2
  [ -f "$pw" ] || exit 44
  cat "$pw"
  exit 0;;
delete-generic-password)
  [ "$2" = -a ] && [ "$4" = -s ] && [ "$5" = "$svc" ] || exit 2
  [ -f "$pw" ] || exit 44
  rm -f "$pw"
  exit 0;;
-i)
  IFS= read -r line || exit 2
  case "$line" in
  'add-generic-password -U -a "'*'" -s com.kelmora.trelvik.identity -l "Trelvik sign-in key" -w '*) ;;
  *) exit 2;;
  esac
  [ -f "$locked" ] && exit 45
  key=${line##* -w }; key=${key%% *}
  (umask 077; printf '%s\n' "$key" > "$pw")
  exit 0;;
esac
exit 2
)";
  }

  std::string password_, locked_;
  effects::stubs::Stub stub_;
  effects::ScopedSystemTool scoped_;
};

}  // namespace trelvik::identity::testing
