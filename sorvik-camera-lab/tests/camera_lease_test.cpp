// The camera lease: scripted claims, heartbeats and releases under a manual
// clock, the field sanitising, the handlers' 400/422 split, and one round
// trip over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "camera_lease/camera_lease_hub.hpp"
#include "camera_lease/camera_lease_routes.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"
#include "support/http_client.hpp"

namespace sorvik::lab {
namespace {

// Drives the lease hub at three levels: directly through scripted steps, through the route
// handlers with requests built in memory, and through a running engine over HTTP. A script keeps
// one hub and one manual clock for all its steps, so a step's expected reply depends on the steps
// before it and their order matters. Replies are compared by the keys a step names, while
// run_script checks the instance id, the lease time and the rising epoch on each reply. The epoch
// goes up when a lease is claimed, released or expires, and a renewal leaves it unchanged.
constexpr std::int64_t kT0 = 1'700'000'000'000;  // the manual clock's start

// One step of a script: move the clock, run one operation with a request
// body, and check the reply. `expect` lists the keys the reply must hold;
// nested objects are compared by the keys they list. The optional flags of
// heartbeat and release replies must be absent unless `expect` names them.
// "@ID" in a body stands for the hub's instance id.
struct Step {
  // Added to the clock before the operation runs, so 0 means the same instant as the previous step
  // and the offsets add up through the script.
  std::int64_t advance_ms;
  std::string op;  // "claim", "heartbeat", "release" or "status"
  std::string body;
  std::string expect;
};

// Recurses while both sides are objects; arrays, scalars and null are compared whole, so an
// expected null fails against an object. The assertion returns from the current call alone, so
// after a key is absent the caller still goes on with its remaining keys.
void expect_subset(const Json& actual, const Json& expected, const std::string& where) {
  if (expected.is_object() && actual.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << "." << key << " missing in " << actual.dump();
      expect_subset(actual[key], value, where + "." + key);
    }
    return;
  }
  EXPECT_EQ(actual, expected) << where;
}

// Uses a non-fatal expectation because a fatal GoogleTest assertion cannot be used in a function
// that returns a value. A body that does not fit the record marks the test failed and yields a
// default record.
template <typename T>
T decode(const std::string& body) {
  auto record = decode_record<T>(parse_json_strict(body).value());
  EXPECT_TRUE(record) << record.error().chain();
  return record.value_or(T{});
}

// Takes the body by value because it rewrites it. Each pass searches from the start, which ends
// because an instance id does not contain "@ID" itself. An operation other than the three named
// ones reads the status and ignores the body.
Result<Json> run_op(CameraLeaseHub& hub, const std::string& op, std::string body) {
  for (std::size_t at; (at = body.find("@ID")) != std::string::npos;)
    body.replace(at, 3, hub.coordinator_instance_id());
  if (op == "claim") return hub.claim(decode<ClaimCameraLeaseRequest>(body));
  if (op == "heartbeat") return hub.heartbeat(decode<HeartbeatCameraLeaseRequest>(body));
  if (op == "release") return hub.release(decode<ReleaseCameraLeaseRequest>(body));
  return hub.status_snapshot();
}

// Builds a fresh hub for the script, so epochs start at 0 and the first claim gets 1.
void run_script(const std::vector<Step>& steps) {
  auto clock = std::make_shared<ManualClock>(kT0);
  CameraLeaseHub hub(clock);
  std::uint64_t last_epoch = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const std::string where = "step " + std::to_string(i + 1) + " " + step.op;
    SCOPED_TRACE(where + " " + step.body);
    // The clock moves first, so a step with 18'000 acts exactly at the deadline of a lease renewed
    // in the previous step.
    clock->advance(std::chrono::milliseconds(step.advance_ms));
    auto reply = run_op(hub, step.op, step.body);
    // Stops the script here, because later steps rely on the state this one should have left
    // behind.
    ASSERT_TRUE(reply) << reply.error().chain();
    const Json expected = parse_json_strict(step.expect).value();
    expect_subset(*reply, expected, where);
    EXPECT_EQ((*reply)["coordinatorInstanceId"], hub.coordinator_instance_id());
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["ttlMs"], 18'000);
    // These flags belong to heartbeat and release replies. One that appears without being named in
    // the step fails the test, while a named one is compared by value, so
    // "missingExpectedEpoch":false demands that the key is present and false.
    if (step.op == "heartbeat" || step.op == "release")
      for (const char* flag : {"expiredOrReleased", "instanceMismatch", "missingExpectedEpoch"}) {
        EXPECT_TRUE(expected.contains(flag) || !reply->contains(flag)) << flag;
      }
    const auto epoch = (*reply)["leaseEpoch"].get<std::uint64_t>();
    // Refused operations may repeat the epoch but must not lower it; otherwise an old epoch could
    // become valid again.
    EXPECT_GE(epoch, last_epoch);
    last_epoch = epoch;
  }
}

TEST(CameraLeaseSanitize, FieldsAreCutByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string hundred_e;
  // Two bytes per character make 200 bytes; a limit of 96 must therefore keep 192 bytes, and a cut
  // by bytes would keep half as many characters.
  for (int i = 0; i < 100; ++i) hundred_e += e_acute;
  // The literals are split because a hex escape takes in all hex digits that follow, so \x01
  // directly before b would be read as \x1b. Control characters go before the trim, as "\x01 lab
  // \x1F" shows, and the two-byte forms of U+0085 and U+009F count as controls. Leading blanks go
  // before the cut: otherwise the last row would keep 45 letters instead of 48.
  const std::vector<Case> cases = {
      {"  desk \t", 48, "desk"},
      {"a\x01"
       "b\x7F"
       "c\xC2\x85"
       "d\xC2\x9F",
       48, "abcd"},
      {"\x01 lab \x1F", 48, "lab"},
      {hundred_e, 96, hundred_e.substr(0, 96 * e_acute.size())},
      // The cut lands on a blank, which the second trim removes.
      {std::string(47, 'x') + " yz", 48, std::string(47, 'x')},
      {"\xE3\x80\x80tab\xC2\xA0", 96, "tab"},  // Unicode blanks
      {" \x02 ", 96, ""},
      {"   " + std::string(50, 'x'), 48, std::string(48, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_field(c.in, c.max), c.out) << c.in;

  // Duplicates are judged after cleaning, so the three spellings of "cam" yield one entry, and
  // blank ids take no place. The list stops at eight entries, which drops "h" and "i".
  EXPECT_EQ(sanitize_device_ids({"cam", " cam ",
                                 "c\x01"
                                 "am",
                                 "", "  ", "a", "b", "c", "d", "e", "f", "g", "h", "i"}),
            (std::vector<std::string>{"cam", "a", "b", "c", "d", "e", "f", "g"}));
  // Each id has its own limit of 96 characters, apart from the limit on the list.
  EXPECT_EQ(sanitize_device_ids({std::string(120, 'z')}),
            (std::vector<std::string>{std::string(96, 'z')}));
}

// Traces the deadline from the start: the claim sets it to 18,000 ms and the heartbeat at 10,000
// moves it to 28,000. The lease is still held at 27,999 and gone at 28,000, so the deadline itself
// counts as expired. A status read is enough to apply the expiry and raise the epoch to 2.
TEST(CameraLeaseHub, ExpiresAtTheExactDeadline) {
  run_script({
      {0, "claim", R"({"clientId":"a"})",
       R"({"leaseEpoch":1,"preemptedPrevious":false,"previousOwner":null,"ownsLease":true,
           "activeLease":{"clientId":"a","ownerGroupId":"a","surface":"unknown","tabLabel":"",
                          "deviceIds":[],"leaseEpoch":1,"claimedAtMs":1700000000000,
                          "heartbeatAtMs":1700000000000,"expiresAtMs":1700000018000}})"},
      {10'000, "heartbeat", R"({"clientId":"a","expectedLeaseEpoch":1})",
       R"({"ownsLease":true,"leaseEpoch":1,"activeLease":{"heartbeatAtMs":1700000010000,
           "expiresAtMs":1700000028000,"claimedAtMs":1700000000000}})"},
      {17'999, "status", "", R"({"leaseEpoch":1,"activeLease":{"clientId":"a"}})"},
      {1, "status", "", R"({"leaseEpoch":2,"activeLease":null})"},
      // A claim long after the last renewal: expiry and claim raise it twice.
      {0, "claim", R"({"clientId":"b"})", R"({"leaseEpoch":3,"preemptedPrevious":false})"},
      {18'000, "claim", R"({"clientId":"b"})",
       R"({"leaseEpoch":5,"preemptedPrevious":false,"previousOwner":null,
           "activeLease":{"claimedAtMs":1700000046000}})"},
  });
}

// The group is looked at before the epoch. The former owner is told staleEpoch false although its
// epoch 1 is outdated, and its release is refused even with the current epoch 2.
TEST(CameraLeaseHub, NewestClaimPreemptsAndTheLoserIsToldWho) {
  // A partial lease, reused for both preemptedBy and activeLease, because the loser must see the
  // same holder in either place.
  const std::string b_lease = R"({"clientId":"b1","ownerGroupId":"B","leaseEpoch":2})";
  run_script({
      {0, "claim", R"({"clientId":"a1","ownerGroupId":"A","tabLabel":"Tab A","deviceIds":["c1"]})",
       R"({"leaseEpoch":1})"},
      {5, "claim", R"({"clientId":"b1","ownerGroupId":"B"})",
       R"({"leaseEpoch":2,"ownsLease":true,"preemptedPrevious":true,
           "previousOwner":{"clientId":"a1","ownerGroupId":"A","tabLabel":"Tab A","deviceIds":["c1"],
                            "leaseEpoch":1,"claimedAtMs":1700000000000},
           "activeLease":{"clientId":"b1","tabLabel":"","deviceIds":[]}})"},
      {0, "heartbeat", R"({"clientId":"a1","ownerGroupId":"A","expectedLeaseEpoch":1})",
       R"({"ownsLease":false,"staleEpoch":false,"leaseEpoch":2,"preemptedBy":)" + b_lease +
           R"(,"activeLease":)" + b_lease + "}"},
      // Even a claim-if-unowned heartbeat leaves a held lease alone.
      {0, "heartbeat", R"({"clientId":"a1","ownerGroupId":"A","claimIfUnowned":true})",
       R"({"ownsLease":false,"staleEpoch":false,"preemptedBy":)" + b_lease + "}"},
      {0, "release", R"({"clientId":"a1","ownerGroupId":"A","expectedLeaseEpoch":2})",
       R"({"released":false,"staleEpoch":false,"leaseEpoch":2,"activeLease":)" + b_lease + "}"},
  });
}

// Rights follow the group and the epoch, not the client id: t2 takes over with epoch 1 and t9,
// which never held the lease, can release it. The takeover keeps claimedAtMs and the epoch, so
// other clients of the group can go on using the epoch they know.
TEST(CameraLeaseHub, OwningGroupRenewsAndReleasesOnlyWithTheCurrentEpoch) {
  // A heartbeat refused at 2,000 ms still shows heartbeatAtMs at 1,000, so a refusal does not
  // renew. An absent epoch is reported as missing, while 7 or 0 is a supplied value that is merely
  // wrong. The device id " " is cleaned to nothing, which leaves the stored "c1" in place.
  run_script({
      {0, "claim", R"({"clientId":"t1","ownerGroupId":"G","surface":"desk","deviceIds":["c1"]})",
       R"({"leaseEpoch":1})"},
      // A second client of the group takes the lease over.
      {1'000, "heartbeat", R"({"clientId":"t2","ownerGroupId":"G","expectedLeaseEpoch":1})",
       R"({"ownsLease":true,"staleEpoch":false,"preemptedBy":null,"leaseEpoch":1,
           "activeLease":{"clientId":"t2","ownerGroupId":"G","surface":"desk","deviceIds":["c1"],
                          "leaseEpoch":1,"claimedAtMs":1700000000000,
                          "heartbeatAtMs":1700000001000}})"},
      {1'000, "heartbeat", R"({"clientId":"t1","ownerGroupId":"G"})",
       R"({"ownsLease":false,"staleEpoch":true,"missingExpectedEpoch":true,
           "preemptedBy":{"clientId":"t2","heartbeatAtMs":1700000001000}})"},
      {0, "heartbeat", R"({"clientId":"t1","ownerGroupId":"G","expectedLeaseEpoch":7})",
       R"({"ownsLease":false,"staleEpoch":true,"missingExpectedEpoch":false})"},
      // Non-empty values replace the stored ones; empty ones keep them.
      {0, "heartbeat",
       R"({"clientId":"t1","ownerGroupId":"G","expectedLeaseEpoch":1,"surface":"lab",
           "tabLabel":"Lab","deviceIds":[" "]})",
       R"({"ownsLease":true,"activeLease":{"clientId":"t1","surface":"lab","tabLabel":"Lab",
           "deviceIds":["c1"],"claimedAtMs":1700000000000,"heartbeatAtMs":1700000002000}})"},
      {0, "release", R"({"clientId":"t1","ownerGroupId":"G"})",
       R"({"released":false,"staleEpoch":true,"missingExpectedEpoch":true,
           "activeLease":{"clientId":"t1"}})"},
      {0, "release", R"({"clientId":"t1","ownerGroupId":"G","expectedLeaseEpoch":0})",
       R"({"released":false,"staleEpoch":true,"missingExpectedEpoch":false})"},
      {0, "release", R"({"clientId":"t9","ownerGroupId":"G","expectedLeaseEpoch":1})",
       R"({"released":true,"staleEpoch":false,"activeLease":null,"leaseEpoch":2})"},
      {0, "status", "", R"({"activeLease":null,"leaseEpoch":2})"},
  });
}

// With no lease held, claimIfUnowned creates one only when the heartbeat carries no epoch. A
// client that sends an epoch believes it already had a lease, so it is told the lease is gone
// instead, even if its 0 equals the hub's own epoch.
TEST(CameraLeaseHub, HeartbeatWithoutALease) {
  // A release with nothing to release is neither stale nor flagged as expired, and it leaves the
  // epoch at 0. The heartbeat that creates the lease raises it to 1, with the blank surface stored
  // as "unknown"; the expiry after 18,000 ms raises it to 2.
  run_script({
      {0, "heartbeat", R"({"clientId":"a","claimIfUnowned":true,"expectedLeaseEpoch":0})",
       R"({"ownsLease":false,"staleEpoch":true,"expiredOrReleased":true,"preemptedBy":null,
           "activeLease":null,"leaseEpoch":0})"},
      {0, "heartbeat", R"({"clientId":"a"})",
       R"({"ownsLease":false,"staleEpoch":false,"expiredOrReleased":true,"leaseEpoch":0})"},
      {0, "release", R"({"clientId":"a","expectedLeaseEpoch":0})",
       R"({"released":false,"staleEpoch":false,"leaseEpoch":0})"},
      {0, "heartbeat", R"({"clientId":"a","claimIfUnowned":true,"surface":"  ","tabLabel":"T"})",
       R"({"ownsLease":true,"staleEpoch":false,"preemptedBy":null,"leaseEpoch":1,
           "activeLease":{"clientId":"a","surface":"unknown","tabLabel":"T","leaseEpoch":1,
                          "claimedAtMs":1700000000000,"expiresAtMs":1700000018000}})"},
      // The lease made by a heartbeat expires like any other.
      {18'000, "heartbeat", R"({"clientId":"a","expectedLeaseEpoch":1})",
       R"({"ownsLease":false,"staleEpoch":true,"expiredOrReleased":true,"leaseEpoch":2})"},
  });
}

// Epochs start over in a new hub, so an epoch remembered from another hub can match by chance; the
// instance id tells the two apart. It is checked even when the epoch is right, and it also blocks
// claimIfUnowned.
TEST(CameraLeaseHub, AnotherInstanceIdIsRefusedEvenWithTheRightEpoch) {
  // After the expiry the epoch is 2, not 3, which shows that the mismatched heartbeat claimed
  // nothing. The same request with the hub's own id then gets epoch 3, and the release makes it 4.
  run_script({
      {0, "claim", R"({"clientId":"a"})", R"({"leaseEpoch":1})"},
      {0, "heartbeat",
       R"({"clientId":"a","expectedLeaseEpoch":1,"expectedInstanceId":"lease_inst_1_2_3"})",
       R"({"ownsLease":false,"staleEpoch":true,"instanceMismatch":true,
           "preemptedBy":{"clientId":"a"},"activeLease":{"clientId":"a"}})"},
      {0, "release",
       R"({"clientId":"a","expectedLeaseEpoch":1,"expectedInstanceId":"lease_inst_1_2_3"})",
       R"({"released":false,"staleEpoch":true,"instanceMismatch":true,
           "activeLease":{"clientId":"a"}})"},
      // The refused heartbeat did not renew: the first deadline still holds.
      {18'000, "heartbeat",
       R"({"clientId":"a","claimIfUnowned":true,"expectedInstanceId":"lease_inst_1_2_3"})",
       R"({"ownsLease":false,"instanceMismatch":true,"expiredOrReleased":true,
           "activeLease":null,"leaseEpoch":2})"},
      {0, "heartbeat", R"({"clientId":"a","claimIfUnowned":true,"expectedInstanceId":"@ID"})",
       R"({"ownsLease":true,"leaseEpoch":3})"},
      {0, "release", R"({"clientId":"a","expectedLeaseEpoch":3,"expectedInstanceId":"@ID"})",
       R"({"released":true,"leaseEpoch":4})"},
  });
}

// A repeated claim by the same group raises the epoch without reporting a preemption, so an epoch
// from before that claim is no longer current.
TEST(CameraLeaseHub, SameGroupClaimKeepsWhatItDoesNotName) {
  // The second claim names nothing new and keeps claimedAtMs at the start, while the third, with
  // another surface and device, moves it to 2,000 ms later. In the last step the control character
  // is stripped, so the group becomes "c"; as a different group it inherits neither surface nor
  // tab label.
  run_script({
      {0, "claim", R"({"clientId":"a","surface":"desk","tabLabel":"Tab","deviceIds":["c1"]})",
       R"({"leaseEpoch":1})"},
      {1'000, "claim", R"({"clientId":"a","surface":"  ","deviceIds":[]})",
       R"({"leaseEpoch":2,"preemptedPrevious":false,"previousOwner":null,
           "activeLease":{"surface":"desk","tabLabel":"Tab","deviceIds":["c1"],"leaseEpoch":2,
                          "claimedAtMs":1700000000000,"heartbeatAtMs":1700000001000}})"},
      {1'000, "claim", R"({"clientId":"a","surface":"lab","deviceIds":["c2"]})",
       R"({"activeLease":{"surface":"lab","tabLabel":"Tab","deviceIds":["c2"],
                          "claimedAtMs":1700000002000}})"},
      // A client naming the owner's id as its group belongs to that group.
      {0, "claim", R"({"clientId":"b","ownerGroupId":" a "})",
       R"({"preemptedPrevious":false,"previousOwner":null,
           "activeLease":{"clientId":"b","ownerGroupId":"a","surface":"lab",
                          "claimedAtMs":1700000002000}})"},
      // An empty group falls back to the client, which is another group here.
      {0, "claim", R"({"clientId":"c","ownerGroupId":"\u0001","tabLabel":null})",
       R"({"preemptedPrevious":true,"previousOwner":{"clientId":"b"},
           "activeLease":{"ownerGroupId":"c","surface":"unknown","tabLabel":""}})"},
  });
}

TEST(CameraLeaseHub, BlankClientIdChangesNothing) {
  auto clock = std::make_shared<ManualClock>(kT0);
  CameraLeaseHub hub(clock);
  ASSERT_TRUE(hub.claim(decode<ClaimCameraLeaseRequest>(R"({"clientId":"a"})")));
  // Puts the clock exactly on the deadline, so an expiry is waiting to be applied when the refused
  // operations run.
  clock->advance(std::chrono::milliseconds(18'000));
  for (const char* op : {"claim", "heartbeat", "release"}) {
    // The id holds a control character between blanks, so it is empty only after cleaning; a check
    // on the raw text would accept it. The same body serves all three operations, since keys a
    // request does not know are ignored.
    auto reply = run_op(hub, op, R"({"clientId":" \u0007 ","claimIfUnowned":true})");
    ASSERT_FALSE(reply) << op;
    EXPECT_EQ(reply.error().message(), "clientId is required");
  }
  // Not even the pending expiry was applied: back before the deadline the
  // lease is still held under its first epoch.
  clock->advance(std::chrono::milliseconds(-18'000));
  // The clock has to go back before this read, because a status read applies a due expiry itself
  // and would show epoch 2.
  EXPECT_EQ(hub.status_snapshot()["leaseEpoch"], 1);
}

TEST(CameraLeaseHub, TimesSaturate) {
  CameraLeaseHub hub(std::make_shared<ManualClock>(kT0));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto request = decode<HeartbeatCameraLeaseRequest>(R"({"clientId":"a","claimIfUnowned":true})");
  // The time is passed in directly, bypassing the clock. Adding 18,000 ms to a value 5 below the
  // maximum would wrap round to 17,994, a deadline long past, so the sum has to stop at the
  // maximum.
  auto claimed = hub.heartbeat_at(request, kMax - 5, kMax - 5);
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["activeLease"]["expiresAtMs"], kMax);
  // The deadline stopped at the top too, and the top itself is past it.
  request.expected_lease_epoch = 1;
  auto expired = hub.heartbeat_at(request, kMax, kMax);
  ASSERT_TRUE(expired);
  EXPECT_EQ((*expired)["expiredOrReleased"], true);
  EXPECT_EQ((*expired)["leaseEpoch"], 2);
}

TEST(CameraLeaseHub, InstanceIdsNameProcessTimeAndCount) {
  auto clock = std::make_shared<ManualClock>(kT0);
  CameraLeaseHub first(clock), second(clock);
  const std::string prefix = "lease_inst_" + std::to_string(::getpid()) + "_1700000000000_";
  // Fatal on purpose: the count is cut off behind this prefix, and substr throws when the start
  // lies beyond the end of the string.
  ASSERT_TRUE(first.coordinator_instance_id().starts_with(prefix));
  ASSERT_TRUE(second.coordinator_instance_id().starts_with(prefix));
  const auto count = [&](const CameraLeaseHub& hub) {
    return std::stoull(hub.coordinator_instance_id().substr(prefix.size()));
  };
  // Other tests in the same process may have built hubs before, so the first count is not fixed.
  // The two hubs here share process and millisecond, which leaves the count as the part that keeps
  // their ids apart.
  EXPECT_GE(count(first), 1u);
  EXPECT_EQ(count(second), count(first) + 1);
}

class CameraLeaseRoutes : public ::testing::Test {
 protected:
  // Builds the request in memory, so the handlers run without a server and the content type can be
  // varied from row to row.
  static HttpRequest post(std::string body, std::string content_type = "application/json") {
    HttpRequest r;
    r.method = "POST";
    r.headers.set("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
  }

  // Must stay above state_: members are built in this order and destroyed in reverse, so the
  // directory outlives the state that was given its path.
  testing::TempDir dir_{"sorvik-lease-routes"};
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
};

TEST_F(CameraLeaseRoutes, RefusalsAndTheirStatus) {
  using Handler = HttpResponse (*)(AppState&, const HttpRequest&);
  struct Case {
    Handler handler;
    std::string body;
    int status;
    // Defaults to JSON, so only the row that tests the content type has to name one.
    std::string content_type = "application/json";
  };
  // Text that is not valid JSON gives 400, while valid JSON of the wrong shape gives 422,
  // including a repeated key, a null clientId and a negative or fractional epoch. A wrong content
  // type gives 415 even with a good body. Null in an optional field counts as absent and unknown
  // keys are ignored, so the last two rows get 200.
  const std::vector<Case> cases = {
      {api_cameras_lease_claim, R"({})", 422},
      {api_cameras_lease_claim, R"({"clientId":7})", 422},
      {api_cameras_lease_claim, R"({"clientId":null})", 422},
      {api_cameras_lease_claim, R"({"clientId":"a","clientId":"b"})", 422},
      {api_cameras_lease_claim, R"({"clientId":"a","deviceIds":[1]})", 422},
      {api_cameras_lease_heartbeat, R"({"clientId":"a","expectedLeaseEpoch":-1})", 422},
      {api_cameras_lease_heartbeat, R"({"clientId":"a","expectedLeaseEpoch":1.5})", 422},
      {api_cameras_lease_release, R"({"clientId":"a","expectedLeaseEpoch":"1"})", 422},
      {api_cameras_lease_heartbeat, R"({"clientId":"a","claimIfUnowned":"yes"})", 422},
      {api_cameras_lease_claim, R"({"clientId":"a")", 400},
      {api_cameras_lease_claim, R"({"clientId":"a"})", 415, "text/plain"},
      {api_cameras_lease_claim,
       R"({"clientId":"a","tabLabel":null,"surface":null,"ownerGroupId":null,"extra":1})", 200},
      {api_cameras_lease_release,
       R"({"clientId":"a","expectedLeaseEpoch":null,"expectedInstanceId":null})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse r = c.handler(*state_, post(c.body, c.content_type));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // A blank clientId has the right type and passes decoding, so the refusal comes from the hub and
  // is a 400, unlike the 422 for an absent one.
  for (Handler handler :
       {api_cameras_lease_claim, api_cameras_lease_heartbeat, api_cameras_lease_release}) {
    HttpResponse r = handler(*state_, post(R"({"clientId":" \t "})"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"clientId is required","ok":false})");
  }
  // Only the two accepted bodies reached the hub: one claim, one refused release.
  EXPECT_EQ(state_->camera_lease->status_snapshot()["leaseEpoch"], 1);
}

// Checks that the routes are reachable under their paths and that the instance id and epoch from a
// claim reply are accepted when sent back.
TEST(CameraLeaseOverHttp, ClaimRenewReleaseRoundTrip) {
  auto engine = testing::EngineProcess::start();
  ASSERT_TRUE(engine) << engine.error().chain();
  const std::uint16_t port = (*engine)->port();
  // Returns a null value when the request fails, since a lambda that returns a value cannot use
  // fatal assertions; the failure is already recorded by then.
  const auto post = [&](const char* path, const std::string& body) {
    auto reply =
        testing::http_post_json(port, std::string("/api/sorvik/cameras/lease/") + path, body);
    EXPECT_TRUE(reply) << reply.error().chain();
    if (!reply) return Json();
    EXPECT_EQ(reply->status, 200) << reply->body;
    return parse_json_strict(reply->body).value_or(Json());
  };
  const Json claimed = post("claim", R"({"clientId":"tab-1","surface":"camera-lab"})");
  EXPECT_EQ(claimed["ownsLease"], true);
  const std::string instance = claimed["coordinatorInstanceId"];
  // The id must carry the engine's process id, not the test's, which shows that the reply came
  // from the hub in the started process.
  EXPECT_TRUE(instance.starts_with("lease_inst_" + std::to_string((*engine)->pid()) + "_"));

  auto status = testing::http_get(port, "/api/sorvik/cameras/lease/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(parse_json_strict(status->body).value()["activeLease"]["surface"], "camera-lab");

  // A fragment that begins with a comma and closes the object, so it is appended to a body left
  // open after clientId. Epoch 1 is right because this is the first claim in a newly started
  // engine.
  const std::string fence = R"(,"expectedLeaseEpoch":1,"expectedInstanceId":")" + instance + "\"}";
  EXPECT_EQ(post("heartbeat", R"({"clientId":"tab-1")" + fence)["ownsLease"], true);
  // The same fence works again after the heartbeat, since a renewal does not change the epoch.
  EXPECT_EQ(post("release", R"({"clientId":"tab-1")" + fence)["released"], true);
}

}  // namespace
}  // namespace sorvik::lab
