// CurlHttpClient GET of a 1 KB JSON body from a local server, against a bare
// libcurl easy handle reused for the same request. The ratio is printed last.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/net/CurlHttpClient.h"

namespace {

using namespace Tessaron::QELDesktopSDK;

// The route handler and the thread both capture `this`, so a Server must stay at one address for
// its whole life; TheServer() keeps it in a static.
struct Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::string body;
  Server() {
    // The 10-byte opening grows by 13 bytes a turn until it reaches 1000: 77 turns give 1011, and
    // the 7-byte tail makes 1018. The tail's "end" element follows the last comma, which keeps the
    // JSON valid.
    body = "{\"items\":[";
    while (body.size() < 1000) body += "\"abcdefghij\",";
    body += "\"end\"]}";
    http.Get("/json1k", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    // Small answers go out at once instead of waiting for the peer's ACK.
    http.set_socket_options([](int sock) {
      // This callback replaces the library's default socket options, so address reuse has to be
      // set here as well.
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    });
    // Binding comes before the thread starts, so `port` is settled when Url() reads it. The
    // constructor then spins until the server runs, so no request can come too early.
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::yield();
  }
  ~Server() {
    // stop() makes listen_after_bind return; without it join() would wait forever.
    http.stop();
    thread.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/json1k"; }
};

Server& TheServer() {
  static Server s;
  return s;
}

// Median real times that the reporter fills in. Zero means that the benchmark did not run, and
// main then prints no ratio.
double g_floorNs = 0;
double g_clientNs = 0;

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareEasyHandle(benchmark::State& state) {
  std::string url = TheServer().Url();
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  // libcurl keeps only the pointer to this list, so it is freed after the last transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  std::string body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Collect appends, so without this an earlier body would satisfy the size check. Clearing
    // usually keeps the capacity too.
    body.clear();
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || body.size() < 1000) state.SkipWithError("bare request failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_CurlHttpClientGet(benchmark::State& state) {
  std::string url = TheServer().Url();
  // One client serves all iterations, as one handle does in the bare benchmark, so its
  // construction stays outside the timing.
  CurlHttpClient client;
  HttpResponse r;
  for (auto _ : state) {
    if (!client.Get(url, r) || r.body.size() < 1000) state.SkipWithError("client request failed");
    benchmark::DoNotOptimize(r.body.data());
  }
}

// Records the real time per iteration of each run for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      double ns = run.GetAdjustedRealTime();
      // Matched as a prefix, because the full name also carries the run's settings and the
      // aggregate's suffix.
      if (run.benchmark_name().find("BM_BareEasyHandle") == 0) g_floorNs = ns;
      if (run.benchmark_name().find("BM_CurlHttpClientGet") == 0) g_clientNs = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Each run three times, interleaved by the library's repetition order; the
// ratio uses the medians.
BENCHMARK(BM_BareEasyHandle)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlHttpClientGet)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // With a floor of 100000 ns and a client time of 120000 ns this prints 1.200.
  if (g_floorNs > 0 && g_clientNs > 0)
    std::printf("CurlHttpClient GET / bare easy handle: %.3f (goal <= 1.3)\n", g_clientNs / g_floorNs);
  return 0;
}
