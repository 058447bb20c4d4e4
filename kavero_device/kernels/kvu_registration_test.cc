#include "kavero_device/kernels/kvu_registration.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using math_registration::CheckProviders;

// Every way the math block's tables can disagree is reported, naming the op; agreeing tables
// pass.
TEST(MathProviderCheck, NamesEachMismatch) {
  const std::vector<std::string> queued = {"Abs", "Cumsum", "TopK"};
  const std::set<std::string> pending = {"Cumsum", "TopK"};
  const struct {
    const char* what;
    std::vector<std::string> queued;
    std::map<std::string, int> providers;
    std::set<std::string> pending;
    const char* message;  // null: the tables agree
  } cases[] = {
      {"agreeing tables", queued, {{"Abs", 1}}, pending, nullptr},
      {"queued op without provider",
       queued,
       {},
       pending,
       "math op Abs is queued but no kernel file provides its registration"},
      {"provider of an op the block does not queue",
       queued,
       {{"Abs", 1}, {"Absx", 1}},
       pending,
       "math op Absx is provided but the math block does not queue it"},
      {"pending op that gained a provider",
       queued,
       {{"Abs", 1}, {"TopK", 1}},
       pending,
       "math op TopK has a provider but is still listed as pending"},
      {"pending op the block does not queue",
       queued,
       {{"Abs", 1}},
       {"Cumsum", "TopK", "Cumsm"},
       "pending math op Cumsm is not queued by the math block"},
      {"two providers of one op", queued, {{"Abs", 2}}, pending, "math op Abs is provided 2 times"},
  };
  for (const auto& c : cases) {
    const tensorflow::Status s = CheckProviders(c.queued, c.providers, c.pending);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s;
    } else {
      EXPECT_EQ(s.code(), tensorflow::error::INTERNAL) << c.what;
      EXPECT_NE(s.error_message().find(c.message), std::string::npos) << c.what << ": " << s;
    }
  }
}

TEST(MathProviderCheck, ReportsEveryMismatchAtOnce) {
  const tensorflow::Status s = CheckProviders({"Abs", "Exp"}, {}, {});
  EXPECT_NE(s.error_message().find("math op Abs is queued"), std::string::npos) << s;
  EXPECT_NE(s.error_message().find("math op Exp is queued"), std::string::npos) << s;
}

// The tables of this build agree, so Build would not stop; and the block queues all its ops.
TEST(MathProviderCheck, TablesOfThisBuildAgree) {
  EXPECT_EQ(math_registration::QueuedMathOps().size(), 105u);
  const tensorflow::Status s =
      CheckProviders(math_registration::QueuedMathOps(), math_registration::ProviderCounts(),
                     math_registration::PendingMathOps());
  EXPECT_TRUE(s.ok()) << s;
  EXPECT_TRUE(multigen::RunBuildChecks().ok()) << multigen::RunBuildChecks();
  // A pending op is queued (its place in the queue is kept) but provides nothing to run.
  for (const std::string& op : math_registration::PendingMathOps()) {
    EXPECT_EQ(math_registration::Provided(op), nullptr) << op;
  }
}

void NoVariants(KaveroOpRegistrar&) {}

// A mismatch of the real tables stops Build before any callback runs, naming the op: here a
// kernel file provides an op the block does not queue, or one that another file provides.
TEST(RegistrationChecksDeathTest, BuildStopsOnAMismatchOfTheMathTables) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const struct {
    const char* provided;
    const char* message;
  } cases[] = {
      {"KvuNotQueuedByTheBlock",
       "math op KvuNotQueuedByTheBlock is provided but the math block does not queue it"},
      {"Bincount", "math op Bincount is provided 2 times"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          math_registration::Provide(c.provided, &NoVariants);
          multigen::OpRegistrarData data;
          static KaveroOpRegistrar probe("KvuCheckProbe", NoBf16Conversion{}, &NoVariants);
          data.registrars.push_back(&probe);
          data.Build(static_cast<crvDeviceType>(2));
        },
        c.message)
        << c.provided;
  }
}

// A variant limited to some generations counts as verified, not as supported everywhere, and
// registers nothing on the others.
TEST(OnlyOnGenerations, CountsVerifiedAndSkipped) {
  multigen::OpRegistrarCounters counters;
  static KaveroOpRegistrar probe("KvuGenerationProbe", NoBf16Conversion{}, &NoVariants);
  // Taken out of the process queue: this test runs the registrar by hand.
  auto& queue = multigen::OpRegistrarData::GetInstance()->registrars;
  queue.erase(std::remove(queue.begin(), queue.end(), &probe), queue.end());
  probe.counters = &counters;
  int ran = 0;
  for (bool supported : {false, true}) {
    registration::OnlyOnGenerations(probe, supported, [&](KaveroOpRegistrar& r) {
      ++ran;
      EXPECT_EQ(r.counters, nullptr);
    });
  }
  probe.counters = nullptr;
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(counters.OP_support_verified_for_current_device_type, 2u);
  EXPECT_EQ(counters.KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported, 1u);
  EXPECT_EQ(counters.OP_supported_for_all_devices, 0u);
}

}  // namespace
}  // namespace tensorflow_kvu
