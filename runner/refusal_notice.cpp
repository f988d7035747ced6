/*
 * Turns the stream of poll statuses into occasional notices, with told_at_ as the whole state: set
 * while the token is refused, empty otherwise.
 */
#include "runner/refusal_notice.h"

#include <iostream>

#include "common/mutex.h"

namespace brenlo::runner {

RefusalNotice::RefusalNotice(std::string server, std::function<void(const std::string&)> tell)
    : server_(std::move(server)), tell_(std::move(tell)) {
  if (!tell_) {
    tell_ = [](const std::string& line) {
      std::cerr << line << '\n';
      std::cerr.flush();
    };
  }
}

void RefusalNotice::polled(long status, Clock::time_point now) {
  if (status != 401 && status != 403) {
    // No reply, or another error such as 503, says nothing about the token, so told_at_ and its
    // minute stay as they are.
    if (status == 0 || status >= 400) return;
    if (told_at_) tell_("✅ The server at " + server_ + " accepts the runner's token now");
    told_at_.reset();
    return;
  }
  // Refusals at 0, 59 and 60 seconds give notices at 0 and 60.
  if (told_at_ && now - *told_at_ < kRepeat) return;
  told_at_ = now;
  tell_("❌ The server at " + server_ + " refuses the runner's token (HTTP " + std::to_string(status) +
        "): no task comes until it accepts it. On the server: brenlo-server token-add TOKEN; here: --token or "
        "BRENLO_TOKEN. Polling on.");
}

}  // namespace brenlo::runner
