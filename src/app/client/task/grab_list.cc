// The decoration list collector (grab_list.h).
#include "app/client/task/grab_list.h"

#include <optional>
#include <utility>

#include "app/client/task/task.h"
#include "module/request/url.h"
#include "proto/support/timestamp.h"

namespace task {
namespace {

constexpr char kGrabListStart[] = "执行空间装扮任务";
constexpr char kGrabListDone[] = "抓取空间装扮列表完成";
constexpr char kGrabListRequestFailed[] = "请求失败";

// Page size of the decoration list, and the `count` that asks for the next
// page.
constexpr int64_t kGrabListPageSize = 50;

}  // namespace

// The collector lives in this coroutine's frame until Run returns.
loop::Awaitable<void> Task::execGrabListTask(std::string task_id, private_::GrabListTask task) {
  Lane& lane = this->lane();
  GrabListCollector collector({*log_, *lane.loop, *request_, *lane.uploads, timing_}, std::move(task_id),
                              std::move(task));
  co_await collector.Run();
}

GrabListCollector::GrabListCollector(SuitWork work, std::string task_id, private_::GrabListTask task)
    : work_(work), task_id_(std::move(task_id)), task_(std::move(task)) {}

loop::Awaitable<void> GrabListCollector::Run() {
  work_.log.Info(kGrabListStart, logger::Data({"task_id", task_id_, "mid", task_.mid(), "uname", task_.uname()}));
  const auto start = work_.loop.clock().Now();
  const logger::Fields who = logger::Data({"mid", task_.mid(), "uname", task_.uname()});

  // Pages are numbered from 1, and each one asks for kGrabListPageSize entries.
  int64_t page_number = 1;
  for (;;) {
    request::WebResult<request::GrabListResp> page =
        co_await work_.loop.Await<request::WebResult<request::GrabListResp>>(
            [&](auto done) { work_.request.GrabList(page_number, kGrabListPageSize, task_.mid(), std::move(done)); });
    // A transport error and an answer that is not a success are both retried, and the retries have
    // no cap.
    if (!page.error.ok() || !request::Is200Success(page)) {
      if (!page.error.ok()) {
        work_.log.Error(std::string(page.error.message()), who);
      } else {
        logger::Fields fields = who;
        fields.push_back({"response", page.raw.body});
        work_.log.Error(kGrabListRequestFailed, fields);
      }
      // The same page again; a stopped engine ends the retries.
      if (!co_await work_.loop.SleepFor(work_.timing.grab_list_retry)) co_return;
      continue;
    }

    for (const request::GrabListResp::Entry& item : page.answer.data.list) {
      // An entry without a title or a serial number text is skipped, as is one whose text gives no
      // number.
      if (item.garb_title.empty() || item.fans_number.empty()) continue;
      std::optional<int64_t> number = serialNumber(item.fans_number);
      if (!number) continue;
      // The item id is the "id" query parameter of the entry's button uri. A failure here is
      // logged without the user's fields.
      absl::StatusOr<std::string> id_text = request::QueryValue(item.button.uri, "id");
      if (!id_text.ok()) {
        work_.log.Error(std::string(id_text.status().message()));
        continue;
      }
      std::optional<int64_t> item_id = request::ParseDecimal(*id_text);
      if (!item_id) continue;

      private_::SuitOwner& owner = owners_.emplace_back();
      owner.set_item_id(*item_id);
      owner.set_number(*number);
      owner.set_mid(task_.mid());
      owner.set_uname(task_.uname());
      *owner.mutable_time() = schema::TimestampOf(work_.loop.clock().WallNow());
    }
    // A full page, by the answer's own count, means there may be more.
    if (page.answer.data.count != kGrabListPageSize) break;
    // For example, counts of 50, 50 and 12 fetch pages 1, 2 and 3, then stop.
    ++page_number;
  }

  work_.log.Info(kGrabListDone, logger::Data({"task_id", task_id_, "mid", task_.mid(), "uname", task_.uname(), "count",
                                              static_cast<int64_t>(owners_.size()), "duration",
                                              logger::DurationText(work_.loop.clock().Now() - start)}));
  // The owners are moved into the upload, leaving owners_ empty.
  co_await work_.uploads.uploadGrabListResult(task_id_, task_, std::move(owners_));
}

}  // namespace task
