// Trace scopes against a capturing activity logger installed in ActivityLogger::logger_.
#include "kavero_device/helpers/trace_scope.h"

#include <string>
#include <vector>

#include "corvane_helpers/activity_logger.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"

namespace {

using corvane_logger::data_dump_category;

constexpr long kStartTime = 987654321;

// What the activity logger received, in order.
struct Call {
  enum Kind { kTime, kLog, kActivityLog } kind;
  std::string text;
  long stamp;
};

// Replaces the helper library's activity logger with one that records every call, and puts the
// original back afterwards.
class TraceScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ActivityLogger::logger_;
    ActivityLogger::Logger& logger = ActivityLogger::logger_;
    logger.activity_time = [this]() -> long {
      calls_.push_back({Call::kTime, "", 0});
      return kStartTime;
    };
    logger.activity_log = [this](long start, std::string&& text) {
      calls_.push_back({Call::kActivityLog, std::move(text), start});
    };
    logger.is_enabled = [this](data_dump_category category) {
      checked_.push_back(category);
      return enabled_;
    };
    logger.log = [this](absl::string_view text, unsigned long stamp) {
      calls_.push_back({Call::kLog, std::string(text), static_cast<long>(stamp)});
    };
    logger.format = 0;
  }
  void TearDown() override { ActivityLogger::logger_ = saved_; }

  std::vector<Call> Logged(Call::Kind kind) const {
    std::vector<Call> out;
    for (const Call& call : calls_) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }

  bool enabled_ = true;
  std::vector<Call> calls_;
  std::vector<data_dump_category> checked_;

 private:
  ActivityLogger::Logger saved_;
};

// A fragment completed into a chrome-trace event the way the logger does (braces around it),
// parsed by a strict JSON parser.
google::protobuf::Struct ParseFragment(const std::string& fragment) {
  google::protobuf::Struct event;
  const auto status =
      google::protobuf::util::JsonStringToMessage("{" + fragment + ", \"ts\":1}", &event);
  EXPECT_TRUE(status.ok()) << status.ToString() << " in: " << fragment;
  return event;
}

std::string Field(const google::protobuf::Struct& event, const std::string& key) {
  auto it = event.fields().find(key);
  return it == event.fields().end() ? "<missing>" : it->second.string_value();
}

TEST_F(TraceScopeTest, DisabledScopeOnlyAsksTheProvider) {
  enabled_ = false;
  for (int format : {0, 1}) {
    ActivityLogger::logger_.format = format;
    checked_.clear();
    {
      TraceScope scope("Frame::CopyInputsFromContext");
      scope.set_result("x");
      EXPECT_FALSE(scope.enabled());
    }
    ASSERT_EQ(checked_.size(), 1u);
    EXPECT_EQ(checked_[0], data_dump_category::RUNTIME_TRACE);
    EXPECT_TRUE(calls_.empty()) << "format " << format;
  }
}

TEST_F(TraceScopeTest, ChromeFormGivesExactBeginAndEndFragments) {
  {
    TraceScope scope("Frame::CopyInputsFromContext");
    EXPECT_TRUE(scope.enabled());
  }
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].kind, Call::kTime);
  EXPECT_EQ(calls_[1].kind, Call::kLog);
  EXPECT_EQ(calls_[1].text,
            " \"ph\":\"B\", \"name\":\"Frame::CopyInputsFromContext\", \"args\":{ }");
  EXPECT_EQ(calls_[1].stamp, kStartTime);
  EXPECT_EQ(calls_[2].kind, Call::kLog);
  EXPECT_EQ(calls_[2].text,
            " \"ph\":\"E\", \"name\":\"Frame::CopyInputsFromContext\", \"args\":{}");
  EXPECT_EQ(calls_[2].stamp, 0);
  EXPECT_TRUE(Logged(Call::kActivityLog).empty());
}

TEST_F(TraceScopeTest, ChromeFragmentsAreWellFormedEvents) {
  struct Case {
    const char* name;
    const char* result;
    std::vector<std::pair<std::string, std::string>> args;  // expected string members
  };
  const std::vector<Case> cases = {
      {"Frame::CopyInputsFromContext", "", {}},
      {"KaveroLaunchOp::ComputeAsync",
       "\"recipe\":\"cluster_3\", \"status\":\"ok\"",
       {{"recipe", "cluster_3"}, {"status", "ok"}}},
      {"operator()<\"quoted\">\\path", "", {}},
      {"tab\tnewline\nname", "\"n\":\"1\"", {{"n", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    {
      TraceScope scope(c.name);
      scope.set_result(c.result);
    }
    const std::vector<Call> logged = Logged(Call::kLog);
    ASSERT_EQ(logged.size(), 2u);
    const google::protobuf::Struct begin = ParseFragment(logged[0].text);
    const google::protobuf::Struct end = ParseFragment(logged[1].text);
    EXPECT_EQ(Field(begin, "ph"), "B");
    EXPECT_EQ(Field(end, "ph"), "E");
    EXPECT_EQ(Field(begin, "name"), c.name);
    EXPECT_EQ(Field(end, "name"), c.name);
    EXPECT_EQ(begin.fields().at("args").struct_value().fields_size(), 0);
    const auto& end_args = end.fields().at("args").struct_value().fields();
    ASSERT_EQ(end_args.size(), c.args.size());
    for (const auto& arg : c.args) EXPECT_EQ(end_args.at(arg.first).string_value(), arg.second);
    EXPECT_EQ(end.fields().count("func"), 0u);
    EXPECT_EQ(logged[0].stamp, kStartTime);
    EXPECT_EQ(logged[1].stamp, 0);
  }
}

TEST_F(TraceScopeTest, TraceMeFormGivesOneActivityAtClose) {
  struct Case {
    const char* result;
    const char* expected;
  };
  const Case cases[] = {
      {"x", "Frame::CopyInputsFromContext#result={x}#"},
      {"", "Frame::CopyInputsFromContext#"},
  };
  ActivityLogger::logger_.format = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    calls_.clear();
    {
      TraceScope scope("Frame::CopyInputsFromContext");
      scope.set_result(c.result);
      EXPECT_TRUE(Logged(Call::kActivityLog).empty()) << "sent before the scope closed";
    }
    EXPECT_TRUE(Logged(Call::kLog).empty());
    const std::vector<Call> activities = Logged(Call::kActivityLog);
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(activities[0].text, c.expected);
    EXPECT_EQ(activities[0].stamp, kStartTime);
  }
}

// The logger may switch forms while a scope is open (its TraceMe mode is a run-time switch):
// the scope finishes in the form it started with, so no record is left half in each form.
TEST_F(TraceScopeTest, FormIsFixedWhenTheScopeOpens) {
  {
    TraceScope scope("Opened::InChromeForm");
    ActivityLogger::logger_.format = 1;
  }
  EXPECT_TRUE(Logged(Call::kActivityLog).empty());
  ASSERT_EQ(Logged(Call::kLog).size(), 2u);
  EXPECT_EQ(Field(ParseFragment(Logged(Call::kLog)[1].text), "ph"), "E");

  calls_.clear();
  {
    TraceScope scope("Opened::InTraceMeForm");
    ActivityLogger::logger_.format = 0;
  }
  EXPECT_TRUE(Logged(Call::kLog).empty());
  ASSERT_EQ(Logged(Call::kActivityLog).size(), 1u);
  EXPECT_EQ(Logged(Call::kActivityLog)[0].text, "Opened::InTraceMeForm#");
}

TEST_F(TraceScopeTest, NestedScopesCloseInnerFirst) {
  {
    TraceScope outer("Outer");
    { TraceScope inner("Inner"); }
  }
  const std::vector<Call> logged = Logged(Call::kLog);
  ASSERT_EQ(logged.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "Outer"}, {"B", "Inner"}, {"E", "Inner"}, {"E", "Outer"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const google::protobuf::Struct event = ParseFragment(logged[i].text);
    EXPECT_EQ(Field(event, "ph"), expected[i].first) << i;
    EXPECT_EQ(Field(event, "name"), expected[i].second) << i;
  }
}

}  // namespace
