// The durations of the collectors and the uploads: the paces, pauses,
// retries and limits, every one a timer of the engine's event loops. The
// engine keeps one; tests shorten them.
#ifndef APP_CLIENT_TASK_TIMING_H_
#define APP_CLIENT_TASK_TIMING_H_

#include <chrono>

namespace task {

struct Timing {
  // Wait after a failed upload attempt before the next one.
  std::chrono::milliseconds upload_retry{3000};
  // Pace of the comment lists: one call per tick.
  std::chrono::milliseconds comment_tick{1000};
  // Wait before a failed page of the decoration list is asked for again.
  std::chrono::milliseconds grab_list_retry{3000};
  // The rank recorder starts this long before the sale time.
  std::chrono::milliseconds rank_sale_lead{2000};
  // Its random pause before the first tick is 0 to 5 of these steps.
  std::chrono::milliseconds rank_pause_step{50};
  // Its pace, one rank call per tick, and its pause after a failed call.
  std::chrono::milliseconds rank_tick{300};
  std::chrono::milliseconds rank_failure_pause{300};
  // How long it records, counted in whole seconds from its start.
  std::chrono::milliseconds rank_window{900000};
  // How long the buyer look-ups of a rank collector may go on with none of
  // their searches getting an answer (of any status) before the rest are
  // given up, counted from the recorder's stop or the one-off read's read,
  // or from the last answer, whichever is later: twice the web client's
  // request limit of 120 s, at which a stalled platform's searches end
  // without one. It bounds a stalled platform's silence, not the work of a
  // slow one that still answers.
  std::chrono::milliseconds rank_lookup_grace{240000};
  // Pace of the space pages: one app-API call per tick.
  std::chrono::milliseconds space_tick{3000};
  // Wait between two tries to reserve an account for a space task.
  std::chrono::milliseconds space_account_retry{30};
};

}  // namespace task

#endif  // APP_CLIENT_TASK_TIMING_H_
