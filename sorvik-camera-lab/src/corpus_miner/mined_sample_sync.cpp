// The miner's closing exchange with the maker's cloud: the hub's unsynced
// samples go up in batches and the merged model comes down. Requests run one
// after another on the calling thread; the process has nothing else to do.
#include <algorithm>
#include <chrono>
#include <set>

#include "corpus_miner/corpus_miner.hpp"
#include "lesson_intelligence/kinematic_samples.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_post.hpp"
#include "sorvik_common/release.hpp"

namespace sorvik::lab::corpus_miner {
namespace {

constexpr std::size_t kMaxUploadBatches = 16;
constexpr std::chrono::seconds kRequestTimeout{15};
constexpr const char* kIngestPath = "/api/v1/beta/presence/samples/ingest";
constexpr const char* kModelPath = "/api/v1/beta/presence/model/latest";

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

std::optional<Json> reply_json(const CloudPostReply& reply) {
  if (!reply.body_read) return std::nullopt;
  auto parsed = parse_json_strict(reply.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The sent ids a 2xx reply accepts. A listed member is intersected with what
// was sent, so a service can never mark samples it did not get; only an
// object naming neither member accepts the whole batch. Anything else
// accepts nothing and the samples stay queued.
std::vector<std::string> accepted_ids(const std::optional<Json>& body,
                                      const std::vector<std::string>& sent) {
  if (!body || !body->is_object()) return {};
  const Json* list = json_member(*body, "acceptedSampleIds");
  if (list == nullptr) list = json_member(*body, "acceptedIds");
  if (list == nullptr) return sent;
  if (!list->is_array()) return {};
  const std::set<std::string_view> offered(sent.begin(), sent.end());
  std::set<std::string_view> taken;
  std::vector<std::string> ids;
  for (const Json& element : *list) {
    if (!element.is_string()) continue;
    const std::string& id = element.get_ref<const std::string&>();
    if (offered.contains(id) && taken.insert(id).second) ids.push_back(id);
  }
  return ids;
}

}  // namespace

Json run_cli_corpus_miner(LessonIntelligenceHub& hub, const std::string& cloud_base_url,
                          const std::optional<std::string>& ingest_key,
                          const CloudTransport& transport) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (ingest_key) headers.emplace_back(kBetaKeyHeader, *ingest_key);
  std::uint64_t uploaded = 0;
  std::vector<std::string> errors;
  bool reachable = false;
  bool pulled = false;

  for (std::size_t batch = 0; batch < kMaxUploadBatches; ++batch) {
    std::vector<LessonIntelligenceHub::Sample> samples = hub.unsynced_lab_samples();
    if (samples.empty()) break;
    std::vector<std::string> sent;
    for (const auto& s : samples) sent.push_back(s.sample_id);
    Json body{{"adultTesterConsent", true},
              {"appVersion", release::kVersion},
              {"installId", "cli-corpus-miner"},
              {"kidsSafeMode", false},
              {"samples", lesson_intelligence::samples_upload_form(samples)}};
    auto reply = post_json_to_public_https(cloud_base_url + kIngestPath, headers, dump_json(body),
                                           kRequestTimeout, transport);
    if (!reply) {
      errors.push_back(reply.error().chain());
      break;
    }
    reachable = true;
    if (!is_success(reply->status)) {
      errors.push_back("ingest HTTP " + std::to_string(reply->status));
      break;
    }
    const std::vector<std::string> ids = accepted_ids(reply_json(*reply), sent);
    std::size_t marked = 0;
    if (!ids.empty())
      if (auto done = hub.mark_lab_samples_synced(ids)) marked = *done;
    uploaded += marked;
    // The next batch would be this one again.
    if (marked == 0) break;
  }

  if (auto reply =
          get_from_public_https(cloud_base_url + kModelPath, headers, kRequestTimeout, transport)) {
    reachable = true;
    if (is_success(reply->status))
      if (auto model = reply_json(*reply))
        pulled = hub.apply_cloud_learned_model(*model).has_value();
  }

  return Json{{"cloudBaseUrl", cloud_base_url},
              {"cloudReachable", reachable},
              {"errors", errors},
              {"pulledCloudModel", pulled},
              {"uploadedCount", uploaded}};
}

}  // namespace sorvik::lab::corpus_miner
