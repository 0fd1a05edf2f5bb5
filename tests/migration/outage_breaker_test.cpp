// The run's outage breaker trips only on an unbroken run of objects that one
// and the same endpoint left without answer, counted across every process.
#include "migration/outage_breaker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kSource = "http://127.0.0.1:9000";
const std::string kDest = "http://127.0.0.1:9001";

// A run of `count` outcomes: unanswered by `endpoint`, or (nullopt) anything else.
struct Streak {
  std::optional<std::string> endpoint;
  int count;
};

TEST(OutageBreaker, TripsOnlyOnAnUnbrokenRunFromOneEndpoint) {
  struct Case {
    const char* what;
    std::vector<Streak> outcomes;
    bool tripped;
  };
  const std::vector<Case> cases = {
      {"one short of the limit", {{kDest, OUTAGE_OBJECTS - 1}}, false},
      {"exactly the limit", {{kDest, OUTAGE_OBJECTS}}, true},
      {"an object that got through breaks the run",
       {{kDest, OUTAGE_OBJECTS - 1}, {std::nullopt, 1}, {kDest, OUTAGE_OBJECTS - 1}}, false},
      {"two endpoints taking turns", {{kSource, 30}, {kDest, 30}, {kSource, 30}}, false},
      {"a run after other failures", {{kSource, 10}, {std::nullopt, 3}, {kSource, OUTAGE_OBJECTS}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto counter = VantuCounter::create(1, 1);
    OutageBreaker& breaker = counter->outage_breaker();
    for (const auto& run : c.outcomes)
      for (int i = 0; i < run.count; ++i) breaker.note(run.endpoint);
    EXPECT_EQ(breaker.tripped(), c.tripped);
    EXPECT_EQ(breaker.endpoint(), c.tripped ? c.outcomes.back().endpoint.value() : "");
  }
}

TEST(OutageBreaker, OutcomesOfAllWorkersCountAndTheTripStaysNamed) {
  auto counter = VantuCounter::create(2, 1);
  // Two worker processes each see half of the run's unanswered objects.
  std::vector<pid_t> workers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto mine = VantuCounter::attach(counter->fd());
      for (int i = 0; i < OUTAGE_OBJECTS / 2; ++i) mine->outage_breaker().note(kDest);
      _exit(0);
    }
    workers.push_back(pid);
  }
  for (pid_t pid : workers) waitpid(pid, nullptr, 0);
  OutageBreaker& breaker = counter->outage_breaker();
  ASSERT_TRUE(breaker.tripped());
  // Objects still finishing after the trip change neither the flag nor the name.
  breaker.note(std::nullopt);
  for (int i = 0; i < OUTAGE_OBJECTS; ++i) breaker.note(kSource);
  EXPECT_TRUE(breaker.tripped());
  EXPECT_EQ(breaker.endpoint(), kDest);
}

}  // namespace
