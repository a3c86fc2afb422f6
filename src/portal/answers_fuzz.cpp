// libFuzzer entry: the readers of what the portal answers (requests,
// messages, staged briefs, work) and of the bench key file, fed anything.
// None may crash, no id they accept for a file name or an address may leave
// the plain form, and a step about any work item they read is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "portal/answers.hpp"
#include "portal/ids.hpp"
#include "portal/key.hpp"
#include "portal/messages.hpp"
#include "portal/staging.hpp"
#include "portal/work.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace trelvik::portal;
  if (auto list = detail::ParseRequests(text)) {
    for (const Request& r : list->Requests) {
      if (!ValidID(r.ID)) std::abort();
    }
    if (list->PollSeconds < 0) std::abort();
  }
  for (const std::string& id : detail::ParseMissing(text)) {
    if (!ValidID(id)) std::abort();
  }
  if (auto messages = detail::ParseMessages(text)) {
    // Every message is kept: the ones with other ids are answered, never
    // filed, so only the answer's address is built from them.
    for (const Message& m : messages->Messages) (void)PathSegment(m.ID);
  }
  if (auto staged = detail::ParseStaging(text)) {
    for (const StageItem& item : *staged) {
      if (!ValidID(item.ID)) std::abort();
    }
  }
  if (auto work = detail::ParseWork(text)) {
    for (const WorkItem& item : work->Work) {
      const std::string key = detail::KeyFor("completed", item.Session, item);
      const std::string body = detail::StepBody("completed", key, item.Session + item.By, item.State, item);
      if (!trelvik::core::json::Document::Parse(body)) std::abort();
    }
  }
  (void)detail::StepState(text);
  (void)detail::ReadAPIError(500, text).Text();
  (void)ParseKey(text);
  (void)FromBase64(text);
  return 0;
}
