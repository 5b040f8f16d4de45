/*
 * Sets up a fake HTTPS web API on loopback and a client aimed at it, for collector tests. A single
 * process-wide test CA and server certificate are made on first use and written to a file. The
 * constructor starts the fake server with that certificate and points the client at it. The
 * client's settings send every API host to the server's base URL, trust the CA file and apply the
 * request limit. FanRecent turns the client's callback-style rank call into a blocking call that
 * waits at most 30 s.
 */
#include "app/client/task/web_api.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/test_certs.h"

namespace task_testing {
namespace {

// libcurl reads these on every request; the tests talk to loopback only.
const bool kProxiesCleared = [] {
  testing_support::ClearProxyEnvironment();
  return true;
}();

struct Trust {
  testing_support::TestCertificates certs;
  std::string ca_file;
};

// One test CA for the process, written to a file that lives as long.
const Trust& TestTrust() {
  // Built once on first use and never freed, so the certificates and CA file outlive every WebApi;
  // when a step fails the test is marked failed and the Trust keeps only what was filled in so
  // far.
  static const Trust* const trust = [] {
    auto* made = new Trust();
    absl::StatusOr<testing_support::TestCertificates> certs = testing_support::MakeTestCertificates({"127.0.0.1"});
    if (!certs.ok()) {
      ADD_FAILURE() << certs.status();
      return made;
    }
    made->certs = *std::move(certs);
    // Static so the directory holding the written certificate files is not removed when this
    // lambda returns.
    static const testing_support::TempDir folder;
    absl::StatusOr<testing_support::CertificateFiles> files =
        testing_support::WriteCertificates(made->certs, folder.path());
    if (!files.ok()) {
      ADD_FAILURE() << files.status();
      return made;
    }
    made->ca_file = files->ca;
    return made;
  }();
  return *trust;
}

}  // namespace

WebApi::WebApi(size_t server_threads, std::chrono::seconds idle_close, absl::Duration request_limit) {
  (void)kProxiesCleared;
  const Trust& trust = TestTrust();
  server_ = std::make_unique<fakes::WebServer>(trust.certs.cert_pem, trust.certs.key_pem);
  server_->SetThreads(server_threads);
  server_->SetIdleClose(idle_close);
  const absl::Status started = server_->Start("127.0.0.1");
  EXPECT_TRUE(started.ok()) << started;

  request::Settings settings;
  settings.urls.main_api = server_->BaseUrl();
  settings.urls.dynamic_api = server_->BaseUrl();
  settings.urls.live_api = server_->BaseUrl();
  settings.urls.app_api = server_->BaseUrl();
  settings.http.ca_file = trust.ca_file;
  settings.http.timeout = request_limit;
  request_ = request::NewRequest(settings, {});
}

WebApi::~WebApi() {
  request_.reset();
  server_.reset();
}

fakes::WebServer::Handler Sequence(std::vector<fakes::WebReply> replies, fakes::WebReply then) {
  // The counter is shared by every copy of the handler and is atomic because requests may be
  // served on several threads; fetch_add gives each request its own index, e.g. with two replies
  // the third request reads n = 2 and gets `then`.
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), then = std::move(then), calls](const fakes::WebRequest&) {
    const size_t n = calls->fetch_add(1);
    return n < replies.size() ? replies[n] : then;
  };
}

request::WebResult<request::FanRecentResp> WebApi::FanRecent(int64_t item_id) {
  // Shared with the completion, which may run after a wait that timed out.
  struct Call {
    absl::Notification done;
    request::WebResult<request::FanRecentResp> result;
  };
  auto call = std::make_shared<Call>();
  request_->FanRecent(item_id, [call](request::WebResult<request::FanRecentResp> result) {
    call->result = std::move(result);
    call->done.Notify();
  });
  // On time-out a fresh result carrying only the error is returned; the callback may still fill
  // `call` later, which the shared_ptr keeps alive.
  if (!call->done.WaitForNotificationWithTimeout(absl::Seconds(30))) {
    request::WebResult<request::FanRecentResp> late;
    late.error = absl::DeadlineExceededError("the rank call did not end within 30 s");
    return late;
  }
  return std::move(call->result);
}

}  // namespace task_testing
