#include "app/client/task/web_api.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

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
  static const Trust* const trust = [] {
    auto* made = new Trust();
    absl::StatusOr<testing_support::TestCertificates> certs = testing_support::MakeTestCertificates({"127.0.0.1"});
    if (!certs.ok()) {
      ADD_FAILURE() << certs.status();
      return made;
    }
    made->certs = *std::move(certs);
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

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

WebApi::WebApi(size_t server_threads) {
  (void)kProxiesCleared;
  const Trust& trust = TestTrust();
  server_ = std::make_unique<fakes::WebServer>(trust.certs.cert_pem, trust.certs.key_pem);
  server_->SetThreads(server_threads);
  const absl::Status started = server_->Start("127.0.0.1");
  EXPECT_TRUE(started.ok()) << started;

  request::Settings settings;
  settings.urls.main_api = server_->BaseUrl();
  settings.urls.dynamic_api = server_->BaseUrl();
  settings.urls.live_api = server_->BaseUrl();
  settings.urls.app_api = server_->BaseUrl();
  settings.http.ca_file = trust.ca_file;
  request_ = request::NewRequest(settings, {});
}

WebApi::~WebApi() {
  request_.reset();
  server_.reset();
}

fakes::WebServer::Handler Sequence(std::vector<fakes::WebReply> replies, fakes::WebReply then) {
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), then = std::move(then), calls](const fakes::WebRequest&) {
    const size_t n = calls->fetch_add(1);
    return n < replies.size() ? replies[n] : then;
  };
}

std::string QueryOf(const fakes::WebRequest& request, const std::string& key) {
  const size_t mark = request.target.find('?');
  if (mark == std::string::npos) return "";
  std::string rest = request.target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string piece = rest.substr(0, amp);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (FormDecode(piece.substr(0, eq)) == key) {
      return eq == std::string::npos ? "" : FormDecode(piece.substr(eq + 1));
    }
  }
  return "";
}

}  // namespace task_testing
