// What the decoration collectors share (grab_list.h, new_rank.h,
// old_rank.h): their work, and the buyer look-ups of the rank collectors,
// which find a buyer's user id by their nickname through two user searches
// of the web API. The serial number of a decoration (`serialNumber`) is
// declared in task.h and defined in suit.cc.
#ifndef APP_CLIENT_TASK_SUIT_H_
#define APP_CLIENT_TASK_SUIT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "app/client/task/timing.h"
#include "app/client/task/upload.h"
#include "module/logger/logger.h"
#include "module/loop/loop.h"
#include "module/loop/waiter.h"
#include "module/request/option.h"

namespace task {

// What the decoration collectors work with; every reference must outlive
// them.
struct SuitWork {
  logger::Logger& log;
  loop::Loop& loop;
  request::Request& request;
  Uploads& uploads;
  const Timing& timing;
};

// The most buyer look-ups of one recorder in flight at once, so that an
// answer with thousands of new numbers neither opens as many connections
// nor floods the platform with searches.
inline constexpr int kLookupsInFlight = 16;

// The buyer look-ups of one rank read, each under a key of the caller's (the
// serial number, or the record's place). A look-up is the typed search, then,
// when it found no exact nickname, the site-wide search. Each search finds
// the first user listed whose name is exactly the nickname; it finds no one,
// with its failure logged, when the call failed, the answer is not a success
// (status 200 and code 0) or no name matches; the look-up's buyer is then 0.
// Both searches are asynchronous calls of the web-API client that end on
// the loop, so a look-up costs no thread. At most `most_in_flight` run at
// once; the others wait in the order they were added and start as earlier
// ones end.
//
// The reading task adds look-ups and then waits for them until a grace has
// passed in which none of their searches got an answer from the platform:
// what has not ended by then is given up, so that a stalled platform cannot
// hold a recording for ever, while a slow one that still answers loses no
// buyer. An answer is a response of any HTTP status, whether its body
// decodes or not; a search that ends at the web client's request limit, by
// a connection or TLS failure, or that the client refused, got none, though
// it ends as a failed search all the same (and so may end its look-up).
// Used on the loop's thread only. Every search holds the object, so it lives
// until the last one has ended.
class RankLookups : public std::enable_shared_from_this<RankLookups> {
 public:
  // What one look-up found: the buyer's user id (0: no one) and the loop's
  // wall-clock time when the look-up ended.
  struct Found {
    int64_t mid = 0;
    std::chrono::system_clock::time_point at;
  };

  // Whether a look-up that found its buyer writes the debug entry
  // "mid 查询成功": the recorder's do, the one-off read's do not.
  enum class FoundEntry { kWrite, kNone };

  // The loop, the client and the logger must remain live until WaitAtMost
  // has returned; a search that ends later touches none of them.
  RankLookups(SuitWork work, int most_in_flight, FoundEntry found_entry);

  // Looks the buyer of `key` up, at once unless `most_in_flight` are in
  // flight. Each key is added once.
  void Add(int64_t key, std::string nickname);

  // Waits until every look-up added has ended, or `grace` has passed with no
  // search getting an answer, counted from this call or from the last answer
  // to any of this object's searches, whichever is later (or the loop
  // stops); then gives up the look-ups still waiting or in flight: none
  // starts any more, and one that ends later changes nothing. Gives how many
  // it gave up. Called once, after the last Add.
  loop::Awaitable<int64_t> WaitAtMost(std::chrono::milliseconds grace);

  // What the look-up of `key` found; nothing for one given up.
  std::optional<Found> Result(int64_t key) const;

 private:
  struct Buyer {
    int64_t key = 0;
    std::string nickname;
  };

  // Runs with the user id that a search found (0: no one).
  using SearchThen = absl::AnyInvocable<void(int64_t mid) &&>;

  bool AllEnded() const { return waiting_.empty() && in_flight_ == 0; }
  // Starts waiting look-ups while fewer than `most_in_flight_` are in flight.
  void StartWaiting();
  // The look-up of one buyer, in flight: the typed search, then, when it
  // found no one, the site-wide search; it ends in Finish with what they
  // found.
  void nickName2Mid(Buyer buyer);
  // The typed search and the site-wide search for `nickname`: each runs
  // `then` on the loop with the user id it found, unless the look-ups have
  // been given up by the time it ends; the look-up in flight then ends there.
  void searchNickNameFromSearchType(const std::string& nickname, SearchThen then);
  void searchNickNameFromSearchUser(const std::string& nickname, SearchThen then);
  // The completion of one of those searches (TypedSearch or SiteWideSearch).
  template <class Search>
  request::WebCompletion<typename Search::Answer> SearchEnd(std::string nickname, SearchThen then);
  // Notes the end of a search: the platform answered when `raw` carries a
  // status, and the grace then counts from now.
  void NoteAnswer(const request::RawResponse& raw);
  void Finish(const Buyer& buyer, int64_t mid);

  SuitWork work_;
  const int most_in_flight_;
  const FoundEntry found_entry_;
  std::deque<Buyer> waiting_;
  int in_flight_ = 0;
  absl::flat_hash_map<int64_t, Found> found_;
  bool given_up_ = false;
  // When a search last got an answer, on the loop's clock; the grace of
  // WaitAtMost counts from here once it is later than the call.
  loop::Loop::Steady::time_point last_answer_ = loop::Loop::Steady::time_point::min();
  // Wakes WaitAtMost as the last look-up ends.
  loop::Waiter ended_;
};

// Waits for the look-ups until `Timing::rank_lookup_grace` has passed with
// no search answered (WaitAtMost), and logs those it gave up, if any, with
// the fields of the item.
loop::Awaitable<void> WaitForLookups(RankLookups& lookups, SuitWork work, logger::Fields item);

}  // namespace task

#endif  // APP_CLIENT_TASK_SUIT_H_
